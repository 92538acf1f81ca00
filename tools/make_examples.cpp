// Writes the example jobs under examples/ (or the directory given as the one argument).
// Each example is one function that returns its job document; add new ones to kExamples.
#include <cstdio>
#include <string>

#include "service/json.hpp"
#include "support/mesh2d_gen.hpp"

namespace varnok {
namespace {

// Laminar channel flow: a fully developed (parabolic) velocity inlet on the left, a pressure
// outlet on the right, no-slip walls top and bottom. Reynolds number 50 on the height.
Json channel_job() {
    Mesh2d mesh = gen::rect_mesh(60, 20, 3.0, 1.0);
    Json bcs = Json::array();
    bcs.push_back(gen::bc_json("velocity-inlet", {"left"}, {{"profile", Json("parabolic")}, {"uAvg", Json(1.0)}}));
    bcs.push_back(gen::bc_json("pressure-outlet", {"right"}, {{"p", Json(0.0)}}));
    bcs.push_back(gen::bc_json("wall", {"bottom", "top"}));
    Json opt = Json::object({{"rho", Json(1.0)}, {"mu", Json(0.02)}, {"maxIter", Json(1000)}, {"bcs", bcs}});
    return gen::job_json(mesh, std::move(opt));
}

// Lid-driven square cavity at Reynolds number 100: the top wall slides with u = 1.
Json cavity_job() {
    Mesh2d mesh = gen::rect_mesh(32, 32, 1.0, 1.0);
    Json bcs = Json::array();
    bcs.push_back(gen::bc_json("wall", {"top"}, {{"u", Json(1.0)}}));
    bcs.push_back(gen::bc_json("wall", {"left", "right", "bottom"}));
    Json opt = Json::object({{"rho", Json(1.0)}, {"mu", Json(0.01)}, {"maxIter", Json(1000)}, {"bcs", bcs}});
    return gen::job_json(mesh, std::move(opt));
}

struct Example {
    const char* file;
    Json (*make)();
};

const Example kExamples[] = {
    {"channel.json", channel_job},
    {"cavity.json", cavity_job},
};

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace
}  // namespace varnok

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : std::string(VARNOK_SOURCE_DIR) + "/examples";
    for (const auto& example : varnok::kExamples) {
        const std::string path = dir + "/" + example.file;
        std::string text = varnok::to_json_text(example.make());
        text.push_back('\n');
        if (!varnok::write_file(path, text)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "wrote %s\n", path.c_str());
    }
    return 0;
}
