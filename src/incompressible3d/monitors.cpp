#include "incompressible3d/monitors.hpp"

#include <algorithm>
#include <cmath>

namespace varnok {

PipeResults pipe_results(const Mesh3d& mesh, std::span<const double> u, std::span<const double> v,
                         std::span<const double> w, std::span<const double> p, const Vec3& axis) {
    double in_sum = 0.0, in_area = 0.0, out_sum = 0.0, out_area = 0.0;
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        const FaceKind kind = mesh.face_kind[f];
        if (kind != FaceKind::inlet && kind != FaceKind::outlet) continue;
        const double a = vec3::norm(mesh.face_area[f]);
        const double pf = p[static_cast<std::uint64_t>(mesh.face_owner[f])];
        if (kind == FaceKind::inlet) {
            in_sum += pf * a;
            in_area += a;
        } else {
            out_sum += pf * a;
            out_area += a;
        }
    }
    const double in_mean = in_area > 0.0 ? in_sum / in_area : 0.0;
    const double out_mean = out_area > 0.0 ? out_sum / out_area : 0.0;

    PipeResults r;
    r.dp_face = in_mean - out_mean;
    const Vec3 ax = vec3::scale(axis, 1.0 / std::max(vec3::norm(axis), 1e-30));
    for (std::uint64_t i = 0; i < mesh.n_cells; ++i) {
        const double a = u[i] * ax[0] + v[i] * ax[1] + w[i] * ax[2];
        if (a > r.uMax_cell) r.uMax_cell = a;
    }
    return r;
}

PipeFit pipe_profile_fit(const Mesh3d& mesh, std::span<const double> u, std::span<const double> p,
                         double length, double radius) {
    double n = 0.0, sx = 0.0, sxx = 0.0, sp = 0.0, sxp = 0.0;
    double m = 0.0, sa = 0.0, saa = 0.0, su = 0.0, sua = 0.0;
    for (std::uint64_t i = 0; i < mesh.n_cells; ++i) {
        const Vec3& c = mesh.cell_centre[i];
        const double x = c[0];
        if (0.55 * length > x || x > 0.9 * length) continue;
        n += 1.0;
        sx += x;
        sxx += x * x;
        sp += p[i];
        sxp += x * p[i];
        const double r2 = c[1] * c[1] + c[2] * c[2];
        if (std::sqrt(r2) < 0.6 * radius) {
            m += 1.0;
            sa += r2;
            saa += r2 * r2;
            su += u[i];
            sua += u[i] * r2;
        }
    }
    PipeFit fit;
    const double d = n * sxx - sx * sx;
    const double neg_slope = std::fabs(d) > 1e-30 ? -(n * sxp - sx * sp) / d : -0.0;
    fit.dp_fit = length * neg_slope;
    const double d2 = m * saa - sa * sa;
    fit.uMax_fit = std::fabs(d2) > 1e-30 ? (saa * su - sa * sua) / d2 : 0.0;
    return fit;
}

Json pipe_monitors_json(const Mesh3d& mesh, std::span<const double> u, std::span<const double> v,
                        std::span<const double> w, std::span<const double> p, double length,
                        double radius, double mu, double uAvg) {
    // Json(double) writes a non-finite monitor as null, unlike the residual figures.
    const PipeResults r = pipe_results(mesh, u, v, w, p, Vec3{1.0, 0.0, 0.0});
    Json out = Json::object();
    out.set("dp_face", Json(r.dp_face));
    out.set("uMax_cell", Json(r.uMax_cell));
    if (radius > 0.0) {
        const PipeFit fit = pipe_profile_fit(mesh, u, p, length, radius);
        out.set("dp_fit", Json(fit.dp_fit));
        out.set("uMax_fit", Json(fit.uMax_fit));
        out.set("dpAnalytic", Json(length * (mu * 8.0 * uAvg) / (radius * radius)));
        out.set("uMaxAnalytic", Json(uAvg + uAvg));
    }
    return out;
}

}  // namespace varnok
