import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppShell } from "./app/AppShell";
import { ensureCloudWorkflows } from "./cloud/setup";
import "./index.css";

// The cloud workflows are ready before any view can ask for them.
ensureCloudWorkflows();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
