#include "flow2d/linalg.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"

namespace varnok {

StencilMatrix make_stencil_matrix(std::size_t n) {
    StencilMatrix m;
    m.nb.assign(n * kStencilSlots, -1);
    m.coef.assign(n * kStencilSlots, 0.0);
    m.diag.assign(n, 0.0);
    m.rhs.assign(n, 0.0);
    return m;
}

KrylovWorkspace make_krylov_workspace(std::size_t n) {
    KrylovWorkspace ws;
    for (auto& vec : ws.v) vec.assign(n, 0.0);
    ws.sums = make_block_sums(n, 3);
    return ws;
}

void stencil_clear(StencilMatrix& m, std::size_t n) {
    std::fill_n(m.nb.begin(), n * kStencilSlots, -1);
    std::fill_n(m.coef.begin(), n * kStencilSlots, 0.0);
    std::fill_n(m.diag.begin(), n, 0.0);
    std::fill_n(m.rhs.begin(), n, 0.0);
}

void add_coeff(StencilMatrix& m, std::size_t row, std::int32_t column, double value) {
    if (!(value >= 0.0)) return;
    const std::size_t base = row * kStencilSlots;
    for (std::size_t k = 0; k < kStencilSlots; ++k) {
        const std::int32_t held = m.nb[base + k];
        if (held == column) {
            m.coef[base + k] += value;
            return;
        }
        if (held < 0) {
            m.nb[base + k] = column;
            m.coef[base + k] = value;
            return;
        }
    }
}

namespace {

void matvec_rows(const StencilMatrix& m, const double* x, double* y, std::size_t begin,
                 std::size_t end) {
    const std::int32_t* nb = m.nb.data();
    const double* coef = m.coef.data();
    const double* diag = m.diag.data();
    for (std::size_t i = begin; i < end; ++i) {
        double acc = diag[i] * x[i];
        const std::size_t base = i * kStencilSlots;
        for (std::size_t k = 0; k < kStencilSlots; ++k) {
            const std::int32_t j = nb[base + k];
            if (j >= 0) acc -= coef[base + k] * x[j];
        }
        y[i] = acc;
    }
}

bool converged(double tolerance, double residual_norm, double bn) {
    return tolerance > residual_norm / bn;
}

void restore(std::size_t n, std::span<double> x, const std::vector<double>& saved) {
    std::copy_n(saved.begin(), n, x.begin());
}

}  // namespace

void stencil_matvec(std::size_t n, const StencilMatrix& m, std::span<const double> x,
                    std::span<double> y, bool parallel) {
    parallel_for_if(parallel, n, kStencilMatvecMinRows, [&](std::uint64_t first, std::uint64_t end) {
        matvec_rows(m, x.data(), y.data(), first, end);
    });
}

void gauss_seidel(std::size_t n, const StencilMatrix& m, std::span<double> x) {
    if (n == 0) return;
    const std::int32_t* nb = m.nb.data();
    const double* coef = m.coef.data();
    for (int sweep = 0; sweep < kGaussSeidelSweeps; ++sweep) {
        for (std::size_t i = 0; i < n; ++i) {
            double acc = m.rhs[i];
            const std::size_t base = i * kStencilSlots;
            for (std::size_t k = 0; k < kStencilSlots; ++k) {
                const std::int32_t j = nb[base + k];
                if (j >= 0) acc += coef[base + k] * x[j];
            }
            x[i] = acc / m.diag[i];
        }
    }
}

namespace {

// The stencil's occupied slots as compressed rows, for the multigrid preconditioner.
SparseView stencil_rows(std::size_t n, const StencilMatrix& m, KrylovWorkspace& ws) {
    ws.rowStart.assign(n + 1, 0);
    ws.columns.clear();
    ws.offDiag.clear();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < kStencilSlots; ++k) {
            const std::int32_t j = m.nb[i * kStencilSlots + k];
            if (j < 0) continue;
            ws.columns.push_back(static_cast<std::uint32_t>(j));
            ws.offDiag.push_back(m.coef[i * kStencilSlots + k]);
        }
        ws.rowStart[i + 1] = ws.columns.size();
    }
    return SparseView{ws.rowStart, ws.columns, std::span<const double>(m.diag).first(n), ws.offDiag};
}

bool pcg(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws, double tolerance,
         std::int32_t max_iter, bool parallel, bool multigrid, SupersededTest superseded) {
    double* r = ws.v[0].data();
    double* p = ws.v[2].data();
    double* q = ws.v[8].data();
    double* z = ws.v[9].data();
    const double* diag = m.diag.data();
    const double* rhs = m.rhs.data();
    BlockSums& sums = ws.sums;
    std::copy_n(x.begin(), n, ws.v[10].begin());

    // |r|^2, |rhs|^2 and the largest |r_i|, which the multigrid cycle scales by.
    std::array<double, 3> rr_bb{};
    stencil_matvec(n, m, x, std::span<double>(q, n), parallel);
    blocked_sums_and_max(n, parallel, sums, 3, rr_bb, [&](std::uint64_t first, std::uint64_t end, double* acc) {
        for (std::uint64_t i = first; i < end; ++i) {
            r[i] = rhs[i] - q[i];
            acc[0] += r[i] * r[i];
            acc[1] += rhs[i] * rhs[i];
            acc[2] = std::max(acc[2], std::abs(r[i]));
        }
    });
    const double bn = rr_bb[1] == 0.0 ? 1.0 : std::sqrt(rr_bb[1]);
    const double breakdown = 1e-30 * bn * bn;
    if (converged(tolerance, std::sqrt(rr_bb[0]), bn)) return true;

    const bool use_amg = multigrid && amg_refresh(ws.amg, stencil_rows(n, m, ws), parallel);
    auto precondition = [&](double r_largest) {
        return varnok::precondition(ws.amg, use_amg, std::span<const double>(diag, n), std::span<const double>(r, n),
                                    r_largest, std::span<double>(z, n), sums, parallel);
    };
    double rho = precondition(rr_bb[2]);
    std::copy_n(z, n, p);

    for (std::int32_t it = 0; it < max_iter; ++it) {
        if (superseded()) return false;
        stencil_matvec(n, m, std::span<const double>(p, n), std::span<double>(q, n), parallel);
        const double sigma = blocked_sum(n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
            for (std::uint64_t i = first; i < end; ++i) acc += p[i] * q[i];
        });
        if (breakdown > std::abs(sigma)) break;
        const double alpha = rho / sigma;
        std::array<double, 2> rr{};
        blocked_sums_and_max(n, parallel, sums, 2, rr, [&](std::uint64_t first, std::uint64_t end, double* acc) {
            for (std::uint64_t i = first; i < end; ++i) {
                x[i] += alpha * p[i];
                r[i] -= alpha * q[i];
                acc[0] += r[i] * r[i];
                acc[1] = std::max(acc[1], std::abs(r[i]));
            }
        });
        if (converged(tolerance, std::sqrt(rr[0]), bn)) return true;
        const double rho_new = precondition(rr[1]);
        const double beta = rho_new / rho;
        elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) p[i] = z[i] + beta * p[i];
        });
        rho = rho_new;
    }
    restore(n, x, ws.v[10]);
    return false;
}

}  // namespace

bool pcg_jacobi(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                double tolerance, std::int32_t max_iter, bool parallel, SupersededTest superseded) {
    return pcg(n, m, x, ws, tolerance, max_iter, parallel, false, superseded);
}

bool pcg_multigrid(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                   double tolerance, std::int32_t max_iter, bool parallel, SupersededTest superseded) {
    return pcg(n, m, x, ws, tolerance, max_iter, parallel, true, superseded);
}

bool bicgstab_jacobi(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                     double tolerance, std::int32_t max_iter, bool parallel, SupersededTest superseded) {
    double* r = ws.v[0].data();
    double* rhat = ws.v[1].data();
    double* p = ws.v[2].data();
    double* v = ws.v[3].data();
    double* s = ws.v[4].data();
    double* t = ws.v[5].data();
    double* phat = ws.v[6].data();
    double* shat = ws.v[7].data();
    double* ax = ws.v[8].data();
    const double* diag = m.diag.data();
    const double* rhs = m.rhs.data();
    std::copy_n(x.begin(), n, ws.v[10].begin());
    // Sums in fixed blocks, the same bits for every thread count.
    auto dot = [&](std::size_t, const double* a, const double* b) {
        return blocked_sum(n, parallel, ws.sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
            for (std::uint64_t i = first; i < end; ++i) acc += a[i] * b[i];
        });
    };

    const double bn = dot(n, rhs, rhs) == 0.0 ? 1.0 : std::sqrt(dot(n, rhs, rhs));
    const double breakdown = 1e-30 * bn * bn;

    stencil_matvec(n, m, x, std::span<double>(ax, n), parallel);
    for (std::size_t i = 0; i < n; ++i) r[i] = rhs[i] - ax[i];
    if (converged(tolerance, std::sqrt(dot(n, r, r)), bn)) return true;

    for (std::size_t i = 0; i < n; ++i) {
        rhat[i] = r[i];
        p[i] = 0.0;
        v[i] = 0.0;
    }
    double rho_old = 1.0;
    double alpha = 1.0;
    double omega = 1.0;

    for (std::int32_t it = 0; it < max_iter; ++it) {
        if (superseded()) return false;
        const double rho = dot(n, rhat, r);
        if (std::abs(omega) < 1e-30 || breakdown > std::abs(rho)) break;
        const double beta = (rho / rho_old) * (alpha / omega);
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = r[i] + beta * (p[i] - omega * v[i]);
            phat[i] = p[i] / diag[i];
        }
        stencil_matvec(n, m, std::span<const double>(phat, n), std::span<double>(v, n), parallel);
        const double gamma = dot(n, rhat, v);
        if (breakdown > std::abs(gamma)) break;
        alpha = rho / gamma;
        for (std::size_t i = 0; i < n; ++i) s[i] = r[i] - alpha * v[i];
        if (converged(tolerance, std::sqrt(dot(n, s, s)), bn)) {
            for (std::size_t i = 0; i < n; ++i) x[i] += alpha * phat[i];
            return true;
        }
        for (std::size_t i = 0; i < n; ++i) shat[i] = s[i] / diag[i];
        stencil_matvec(n, m, std::span<const double>(shat, n), std::span<double>(t, n), parallel);
        const double tau = dot(n, t, t);
        if (breakdown > tau) break;
        omega = dot(n, t, s) / tau;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += omega * shat[i] + alpha * phat[i];
            r[i] = s[i] - omega * t[i];
        }
        if (converged(tolerance, std::sqrt(dot(n, r, r)), bn)) return true;
        rho_old = rho;
    }
    restore(n, x, ws.v[10]);
    return false;
}

}  // namespace varnok
