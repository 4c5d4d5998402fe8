#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumi {

// How the web view draws. With a GPU, WebKit composites its layers there at little
// cost. Without one (a virtual display, a VM without 3D, a remote session), the same
// compositing runs through a software GL: every small change, the seek bar moving a
// pixel or the clock's second, then costs a whole-window GL frame in the web process.
// Drawing without compositing repaints only the changed rectangle, which is far
// cheaper there. LUMITONE_COMPOSITING=always|never forces a choice; any other value
// (auto) guesses from the GPU.
enum class Compositing { Always, Never };

/** The choice for `override` (the environment's value or null) and whether a GPU render node exists. */
inline Compositing chooseCompositing(const char* override, bool gpu) {
    std::string_view value = override ? override : "";
    if (value == "always") return Compositing::Always;
    if (value == "never") return Compositing::Never;
    return gpu ? Compositing::Always : Compositing::Never;
}

/** Whether `dri` (normally /dev/dri) holds a render node, the device a GPU's GL draws through. */
inline bool hasRenderNode(const std::filesystem::path& dri = "/dev/dri") {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace lumi
