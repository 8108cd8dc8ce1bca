import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppShell } from "./app/AppShell";
import { ensureCloudWorkflows } from "./cloud/setup";
import "./index.css";

// The cloud workflows are ready before any view can ask for them.
ensureCloudWorkflows();

// The first render happens at once, inside this script, so the first frame
// the window paints is the interface rather than an empty page.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  ),
);
