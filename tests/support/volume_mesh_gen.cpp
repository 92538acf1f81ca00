#include "support/volume_mesh_gen.hpp"

#include <array>

namespace varnok::gen {

namespace {

Json id_list(std::initializer_list<std::uint64_t> ids) {
    Json face = Json::array();
    for (std::uint64_t id : ids) face.push_back(Json(static_cast<unsigned long long>(id)));
    return face;
}

}  // namespace

std::uint64_t duct_node(const DuctShape& s, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return i + (s.nx + 1) * (j + (s.ny + 1) * k);
}

Json duct_volume_mesh(const DuctShape& s) {
    Json nodes = Json::array();
    for (std::uint64_t k = 0; k <= s.nz; ++k) {
        for (std::uint64_t j = 0; j <= s.ny; ++j) {
            for (std::uint64_t i = 0; i <= s.nx; ++i) {
                nodes.push_back(Json::array({Json(s.lx * static_cast<double>(i) / static_cast<double>(s.nx)),
                                             Json(s.ly * static_cast<double>(j) / static_cast<double>(s.ny)),
                                             Json(s.lz * static_cast<double>(k) / static_cast<double>(s.nz))}));
            }
        }
    }
    Json cells = Json::array();
    Json inlet = Json::array();
    Json outlet = Json::array();
    for (std::uint64_t k = 0; k < s.nz; ++k) {
        for (std::uint64_t j = 0; j < s.ny; ++j) {
            for (std::uint64_t i = 0; i < s.nx; ++i) {
                auto n = [&](std::uint64_t di, std::uint64_t dj, std::uint64_t dk) {
                    return duct_node(s, i + di, j + dj, k + dk);
                };
                Json cell = Json::array();
                cell.push_back(id_list({n(0, 0, 0), n(0, 1, 0), n(0, 1, 1), n(0, 0, 1)}));  // x-
                cell.push_back(id_list({n(1, 0, 0), n(1, 0, 1), n(1, 1, 1), n(1, 1, 0)}));  // x+
                cell.push_back(id_list({n(0, 0, 0), n(0, 0, 1), n(1, 0, 1), n(1, 0, 0)}));  // y-
                cell.push_back(id_list({n(0, 1, 0), n(1, 1, 0), n(1, 1, 1), n(0, 1, 1)}));  // y+
                cell.push_back(id_list({n(0, 0, 0), n(1, 0, 0), n(1, 1, 0), n(0, 1, 0)}));  // z-
                cell.push_back(id_list({n(0, 0, 1), n(0, 1, 1), n(1, 1, 1), n(1, 0, 1)}));  // z+
                if (i == 0) inlet.push_back(cell.items()[0]);
                if (i + 1 == s.nx) outlet.push_back(cell.items()[1]);
                cells.push_back(std::move(cell));
            }
        }
    }
    Json boundaries = Json::array();
    boundaries.push_back(Json::object({{"zone", Json("inlet")}, {"faces", std::move(inlet)}}));
    boundaries.push_back(Json::object({{"zone", Json("outlet")}, {"faces", std::move(outlet)}}));
    return Json::object(
        {{"nodes", std::move(nodes)}, {"cells", std::move(cells)}, {"boundaries", std::move(boundaries)}});
}

}  // namespace varnok::gen
