#include "desktop.h"

namespace shell {

// Put on the page before its own script runs, in the top frame of the
// application's own pages only. Commands travel as POST requests on the ipc
// scheme; the shell answers JSON, raw bytes (read_media, fetch_read_body)
// or, with a failure status, the error text.
const char kBridgeScript[] = R"js((() => {
  "use strict";
  if (window.location.origin !== "marrowlake://localhost" || window.top !== window) return;
  const send = window.fetch.bind(window);
  const decode = JSON.parse;
  async function invoke(command, args) {
    const response = await send("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
      cache: "no-store",
    });
    const type = response.headers.get("Content-Type") || "";
    if (!response.ok) throw await response.text();
    if (type.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer());
    return decode(await response.text());
  }
  Object.defineProperty(window, "__MARROWLAKE_IPC__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// Put on the page before its own script runs when the page is painted
// without accelerated compositing, where backdrop filters are not drawn: the
// interface then gives its translucent surfaces a solid background.
const char kFlatRenderingScript[] = R"js(document.documentElement.setAttribute("data-compositing", "off");)js";

}  // namespace shell
