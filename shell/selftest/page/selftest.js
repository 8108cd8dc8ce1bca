// Runs first in the self-test page: records what the policy blocks, and
// offers the checks the harness calls one by one.
"use strict";
window.violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  window.violations.push({ blocked: String(event.blockedURI), directive: String(event.effectiveDirective) });
});

function assetUrl(path) {
  return "http://asset.localhost/" + encodeURIComponent(path);
}

function log(line) {
  document.getElementById("log").textContent += line + "\n";
}

async function invoke(command, args) {
  try {
    return { ok: true, value: await window.__MARROWLAKE_IPC__.invoke(command, args) };
  } catch (error) {
    return { ok: false, error: typeof error === "string" ? error : "thrown: " + String(error) };
  }
}

window.selftest = {
  // What the policy did while the page was parsed.
  async parsed() {
    await new Promise((resolve) => setTimeout(resolve, 0));
    return {
      inlineRan: window.inlineRan === true,
      violations: window.violations,
      bridge: typeof window.__MARROWLAKE_IPC__?.invoke === "function",
      secure: window.isSecureContext,
      origin: window.location.origin,
    };
  },

  // An <img> from the asset protocol: "load" with its width, or "error".
  loadImage(path) {
    return new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        img.style.width = "96px";
        document.getElementById("media").appendChild(img);
        resolve({ result: "load", width: img.naturalWidth });
      };
      img.onerror = () => resolve({ result: "error" });
      img.src = assetUrl(path);
    });
  },

  // A <video> from the asset protocol: plays until its time advances, then
  // seeks and reports where it landed.
  playVideo(path, seekTo) {
    return new Promise((resolve) => {
      const video = document.createElement("video");
      video.muted = true;
      video.playsInline = true;
      video.style.width = "320px";
      let phase = "play";
      video.addEventListener("error", () => resolve({ result: "error", code: video.error && video.error.code, phase }));
      video.addEventListener("timeupdate", () => {
        if (phase === "play" && video.currentTime > 0.2) {
          phase = "seek";
          video.pause();
          video.currentTime = seekTo;
        }
      });
      video.addEventListener("seeked", () => {
        if (phase !== "seek") return;
        phase = "done";
        resolve({ result: "played", seekedTo: video.currentTime, duration: video.duration });
      });
      document.getElementById("media").appendChild(video);
      video.src = assetUrl(path);
      video.play().catch((error) => resolve({ result: "error", play: String(error), phase }));
    });
  },

  // The command channel: results and the exact error texts.
  async commands(mediaPath) {
    const out = {};
    out.snapshot = await invoke("marrowlake", { op: "snapshot", args: {} });
    out.unknownOp = await invoke("marrowlake", { op: "noSuchOperation", args: {} });
    out.bareSnapshot = await invoke("snapshot", {});
    out.title = await invoke("plugin:window|title", {});
    out.setTitle = await invoke("plugin:window|set_title", { value: "changed" });
    out.close = await invoke("plugin:window|close", {});
    out.appName = await invoke("plugin:app|name", {});
    out.fetchOutside = await invoke("plugin:http|fetch", {
      clientConfig: { method: "GET", url: "https://outside.invalid/v1/x", headers: [] },
    });
    const media = await invoke("read_media", { path: mediaPath });
    out.readMedia = media.ok
      ? { ok: true, isBytes: media.value instanceof Uint8Array, length: media.value.length, first: media.value[0] }
      : media;
    out.title2 = await invoke("plugin:window|title", {});
    // A direct request from the page to an HTTPS address is the policy's to stop.
    try {
      await fetch("https://foreign.invalid/direct");
      out.directFetch = "loaded";
    } catch (error) {
      out.directFetch = "blocked";
    }
    out.violations = window.violations;
    for (const [key, value] of Object.entries(out)) if (key !== "violations") log(key + ": " + JSON.stringify(value).slice(0, 120));
    return out;
  },

  size() {
    return { width: window.innerWidth, height: window.innerHeight };
  },
};
