#pragma once
// How the program sets up WebKit before its processes start: which renderer
// the window composites with, and the memory settings of the web and
// network processes.

#include <filesystem>

namespace shell {

// WebKit's environment variable that selects the shared-memory renderer
// (any value but "0") instead of the DMA-BUF one.
inline constexpr const char* kDisableDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";

struct RendererInputs {
  // The user set kDisableDmabufRenderer themselves (to any value).
  bool user_chose = false;
  // WebKitWebDriver drives the window: its screenshots never complete with
  // the shared-memory renderer of WebKitGTK 2.50.
  bool automation = false;
  // A GPU render node the session can open (/dev/dri/renderD*).
  bool gpu_render_node = false;
};

// True where the shared-memory renderer is the better choice: without a GPU
// the DMA-BUF renderer composites through EGL on the CPU (software GL), which
// costs the web process about 75 MB and the first frame about 0.25 s more.
bool use_shared_memory_renderer(const RendererInputs& in);

// Whether `dri` holds a render node this process may open.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// Sets kDisableDmabufRenderer when use_shared_memory_renderer() says so.
// Changes the environment: call it before any other thread starts.
void choose_renderer(bool automation);

// JavaScriptCore's optimising tiers (DFG and FTL) are turned off unless the
// user set either option: the baseline JIT keeps the page's hot paths fast
// enough (a streamed answer keeps its frame rate; its main thread works
// about a quarter longer) and the web process takes about 12 MB less.
// Changes the environment: call it before any other thread starts.
void limit_javascript_tiers();

// The memory settings given to WebKit's processes (see web_engine.cpp);
// BRINDLECOT_WEBKIT_TUNING=off leaves WebKit's defaults, so benchmarks can
// measure both in one run.
struct WebMemorySettings {
  bool enabled = true;
  unsigned web_limit_mb = 0;
  unsigned network_limit_mb = 0;
  double conservative = 0;
  double strict = 0;
  double poll_seconds = 0;
};
WebMemorySettings web_memory_settings();

}  // namespace shell
