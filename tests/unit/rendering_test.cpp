/*
 * Checks how the compositing mode is chosen from an override string and the presence of a GPU, and
 * how a device folder is searched for a render node.
 */
#include "app/rendering.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>


namespace lumi {
namespace {

TEST(Rendering, ChoosesFromTheOverrideThenTheGpu) {
    struct Case {
        const char* override;
        bool gpu;
        Compositing expected;
    };
    // An unset or unknown override defers to the GPU flag: "bogus" gives Always with a GPU and
    // Never without.
    const Case cases[] = {
        {nullptr, true, Compositing::Always},  {nullptr, false, Compositing::Never},
        {"", false, Compositing::Never},       {"always", false, Compositing::Always},
        {"never", true, Compositing::Never},   {"bogus", true, Compositing::Always},
        {"bogus", false, Compositing::Never},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseCompositing(c.override, c.gpu), c.expected)
            << (c.override ? c.override : "(unset)") << " gpu=" << c.gpu;
}

TEST(Rendering, FindsOnlyRenderNodes) {
    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart, and the removal clears leftovers from an earlier
    // process with the same id.
    const fs::path dir = fs::temp_directory_path() / ("lumi-dri-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    EXPECT_FALSE(hasRenderNode(dir));  // no folder at all
    fs::create_directories(dir);
    std::ofstream(dir / "card0").put('x');
    EXPECT_FALSE(hasRenderNode(dir));  // a display node alone draws no GL for us
    std::ofstream(dir / "renderD128").put('x');
    EXPECT_TRUE(hasRenderNode(dir));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lumi
