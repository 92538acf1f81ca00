#include "incompressible3d/linsolve3d.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"
#include "service/foundation/jobs.hpp"
#include "service/foundation/progress.hpp"
#include "service/foundation/row_products.hpp"

namespace varnok {

namespace {

constexpr std::uint64_t pool_min_rows = 8192;
constexpr int bicgstab_max_iter = 300;
constexpr int pcg_max_iter = 200;
constexpr double pcg_tolerance = 1e-8;
constexpr int gauss_seidel_count = 40;

// Sums go through the fixed blocks of blocked_sums, so the figures never depend on the thread
// count; element-wise updates write each index once.

std::span<double> head(std::vector<double>& v, std::size_t n) { return std::span<double>(v).first(n); }

void copy_vector(std::span<const double> from, std::span<double> to, bool parallel) {
    elementwise(from.size(), parallel, [&](std::uint64_t first, std::uint64_t end) {
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(first), from.begin() + static_cast<std::ptrdiff_t>(end),
                  to.begin() + static_cast<std::ptrdiff_t>(first));
    });
}

// Norm of the right side for the relative tests; 1 for a zero right side.
double rhs_norm(double sum_squares) { return sum_squares == 0.0 ? 1.0 : std::sqrt(sum_squares); }

// Calls out(i, (A x)_i) for the rows [first, end), ascending.
template <class Out>
inline void products(const CsrPattern& p, std::span<const double> diag, std::span<const double> offDiag,
                     std::span<const double> x, std::uint64_t first, std::uint64_t end, Out&& out) {
    row_products(p.rowStart.data(), p.columns.data(), diag.data(), offDiag.data(), x.data(), first, end, out);
}

// r = rhs - A x and the copy of the start x_start = x; returns |r|^2, |rhs|^2 and the largest
// |r_i| (which the multigrid cycle scales by). `also(i)` does a solver's own start-up work on
// row i in the same pass.
template <class Also>
std::array<double, 3> start_residual(const CsrPattern& pattern, std::span<const double> diag,
                                     std::span<const double> offDiag, std::span<const double> rhs,
                                     std::span<const double> x, std::span<double> x_start, std::span<double> r,
                                     BlockSums& sums, bool parallel, Also&& also) {
    std::array<double, 3> out{};
    blocked_sums_and_max(r.size(), parallel, sums, 3, out, [&](std::uint64_t first, std::uint64_t end, double* acc) {
        products(pattern, diag, offDiag, x, first, end, [&](std::uint64_t i, double ax) {
            x_start[i] = x[i];
            r[i] = rhs[i] - ax;
            acc[0] += r[i] * r[i];
            acc[1] += rhs[i] * rhs[i];
            acc[2] = std::max(acc[2], std::fabs(r[i]));
            also(i);
        });
    });
    return out;
}

// y = A x and the sum of w . y over the rows, in one pass.
double matvec_dot(const CsrPattern& pattern, std::span<const double> diag, std::span<const double> offDiag,
                  std::span<const double> x, std::span<double> y, std::span<const double> w, BlockSums& sums,
                  bool parallel) {
    return blocked_sum(y.size(), parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
        products(pattern, diag, offDiag, x, first, end, [&](std::uint64_t i, double ax) {
            y[i] = ax;
            acc += w[i] * ax;
        });
    });
}

}  // namespace

CsrPattern csr_pattern(const Mesh3d& mesh) {
    const std::uint64_t n = mesh.n_cells;
    std::vector<std::uint64_t> start(n + 1, 0);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        if (mesh.face_neighbour[f] < 0) continue;
        ++start[static_cast<std::uint64_t>(mesh.face_owner[f]) + 1];
        ++start[static_cast<std::uint64_t>(mesh.face_neighbour[f]) + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> cols(start[n]);
    std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        if (mesh.face_neighbour[f] < 0) continue;
        auto o = static_cast<std::uint32_t>(mesh.face_owner[f]);
        auto nb = static_cast<std::uint32_t>(mesh.face_neighbour[f]);
        cols[cursor[o]++] = nb;
        cols[cursor[nb]++] = o;
    }
    // Sort each row and drop repeats (several faces between one pair of cells), compacting
    // the rows in place.
    CsrPattern p;
    p.rowStart.assign(n + 1, 0);
    std::uint64_t out = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto first = cols.begin() + static_cast<std::ptrdiff_t>(start[i]);
        auto last = cols.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        std::sort(first, last);
        last = std::unique(first, last);
        for (auto it = first; it != last; ++it) cols[out++] = *it;
        p.rowStart[i + 1] = out;
    }
    cols.resize(out);
    cols.shrink_to_fit();
    p.columns = std::move(cols);
    return p;
}

std::uint64_t csr_entry(const CsrPattern& pattern, std::uint64_t row, std::uint64_t col) {
    auto first = pattern.columns.begin() + static_cast<std::ptrdiff_t>(pattern.rowStart[row]);
    auto last = pattern.columns.begin() + static_cast<std::ptrdiff_t>(pattern.rowStart[row + 1]);
    auto it = std::lower_bound(first, last, col);
    if (it == last || *it != col) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(it - pattern.columns.begin());
}

std::vector<std::uint8_t> face_slots(const Mesh3d& mesh, const CsrPattern& pattern, const CellFaces& cf) {
    std::vector<std::uint8_t> slots(cf.faces.size(), kNoFaceSlot);
    for (std::uint64_t cell = 0; cell < mesh.n_cells; ++cell) {
        for (std::uint64_t k = cf.offsets[cell]; k < cf.offsets[cell + 1]; ++k) {
            const std::uint64_t f = cf.faces[k];
            if (mesh.face_neighbour[f] < 0) continue;
            const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
            const auto n = static_cast<std::uint64_t>(mesh.face_neighbour[f]);
            const std::uint64_t e = face_entry(pattern, {}, cell, k, cell == o ? n : o);
            // A row of more neighbours than a byte can count keeps the scan.
            if (e != UINT64_MAX && e - pattern.rowStart[cell] < kNoFaceSlot)
                slots[k] = static_cast<std::uint8_t>(e - pattern.rowStart[cell]);
        }
    }
    return slots;
}

KrylovWorkspace3d make_krylov_workspace_3d(std::uint64_t n_cells) {
    KrylovWorkspace3d ws;
    for (std::vector<double>* v : {&ws.r, &ws.r_hat, &ws.p, &ws.v, &ws.s, &ws.t, &ws.p_hat, &ws.s_hat,
                                   &ws.x_start})
        v->assign(n_cells, 0.0);
    ws.sums = make_block_sums(n_cells, 3);
    return ws;
}

void csr_matvec_task(const CsrMatvecContext& ctx, std::uint64_t first, std::uint64_t end) {
    products(*ctx.pattern, ctx.diag, ctx.offDiag, ctx.x, first, end, [&](std::uint64_t i, double y) { ctx.y[i] = y; });
}

void csr_matvec(const CsrPattern& pattern, std::span<const double> diag, std::span<const double> offDiag,
                std::span<const double> x, std::span<double> y, bool parallel) {
    CsrMatvecContext ctx{&pattern, diag, offDiag, x, y};
    const std::uint64_t rows = pattern.rowStart.empty() ? 0 : pattern.rowStart.size() - 1;
    parallel_for_if(parallel, rows, pool_min(pool_min_rows, kCellsPerShare),
                    [&ctx](std::uint64_t first, std::uint64_t end) { csr_matvec_task(ctx, first, end); });
}

bool solve_bicgstab(const CsrPattern& pattern, std::span<const double> diag, std::span<const double> offDiag,
                    std::span<const double> rhs, std::span<double> x, KrylovWorkspace3d& ws, double tolerance,
                    bool parallel) {
    const std::size_t n = x.size();
    auto r = head(ws.r, n), r_hat = head(ws.r_hat, n), p = head(ws.p, n), v = head(ws.v, n);
    auto t = head(ws.t, n), p_hat = head(ws.p_hat, n), s_hat = head(ws.s_hat, n);
    // s = r - alpha v lives in r: r is not read again before its own update from s.
    const auto s = r;
    auto x_start = head(ws.x_start, n);
    BlockSums& sums = ws.sums;

    // The shadow residual is set in the residual's pass (scratch if the start already
    // converged); the first direction pass reads its zero p and v as constants.
    const auto [rr0, bb, r_largest] = start_residual(pattern, diag, offDiag, rhs, x, x_start, r, sums, parallel,
                                          [&](std::uint64_t i) { r_hat[i] = r[i]; });
    const double bn = rhs_norm(bb);
    const double delta = 1e-30 * bn * bn;
    if (tolerance > std::sqrt(rr0) / bn) return true;
    // r_hat = r at the start, so the first rho is |r|^2; later ones come with the r update.
    double rho = rr0;
    double rho_old = 1.0, alpha = 1.0, omega = 1.0;
    // Each iteration's step of x waits for the next direction pass, which reads p_hat before it
    // rewrites it anyway: with s in r, the last pass of an iteration reads three vectors, not six.
    bool step_pending = false;
    auto take_pending_step = [&]() {
        if (!step_pending) return;
        elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) x[i] += alpha * p_hat[i] + omega * s_hat[i];
        });
    };
    for (int iter = 0; iter < bicgstab_max_iter; ++iter) {
        if (job_superseded()) {
            take_pending_step();
            return false;
        }
        if (std::fabs(omega) < 1e-30 || std::fabs(rho) < delta) break;
        const double beta = (rho / rho_old) * (alpha / omega);
        if (step_pending) {
            elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t i = first; i < end; ++i) {
                    x[i] += alpha * p_hat[i] + omega * s_hat[i];
                    p[i] = r[i] + beta * (p[i] - omega * v[i]);
                    p_hat[i] = p[i] / diag[i];
                }
            });
        } else {
            // Only the first iteration has no step pending: p and v start at zero.
            constexpr double p0 = 0.0, v0 = 0.0;
            elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t i = first; i < end; ++i) {
                    p[i] = r[i] + beta * (p0 - omega * v0);
                    p_hat[i] = p[i] / diag[i];
                }
            });
        }
        step_pending = false;
        const double sigma = matvec_dot(pattern, diag, offDiag, p_hat, v, r_hat, sums, parallel);
        if (std::fabs(sigma) < delta) break;
        alpha = rho / sigma;
        const double ss = blocked_sum(n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
            for (std::uint64_t i = first; i < end; ++i) {
                s[i] = r[i] - alpha * v[i];
                s_hat[i] = s[i] / diag[i];
                acc += s[i] * s[i];
            }
        });
        if (tolerance > std::sqrt(ss) / bn) {
            elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t i = first; i < end; ++i) x[i] += alpha * p_hat[i];
            });
            return true;
        }
        std::array<double, 2> tt_ts{};
        blocked_sums(n, parallel, sums, 2, tt_ts, [&](std::uint64_t first, std::uint64_t end, double* acc) {
            products(pattern, diag, offDiag, s_hat, first, end, [&](std::uint64_t i, double ti) {
                t[i] = ti;
                acc[0] += ti * ti;
                acc[1] += ti * s[i];
            });
        });
        const double theta = tt_ts[0];
        if (theta < delta) break;
        omega = tt_ts[1] / theta;
        std::array<double, 2> rr_rho{};
        blocked_sums(n, parallel, sums, 2, rr_rho, [&](std::uint64_t first, std::uint64_t end, double* acc) {
            for (std::uint64_t i = first; i < end; ++i) {
                r[i] = s[i] - omega * t[i];
                acc[0] += r[i] * r[i];
                acc[1] += r_hat[i] * r[i];
            }
        });
        step_pending = true;
        if (tolerance > std::sqrt(rr_rho[0]) / bn) {
            take_pending_step();
            return true;
        }
        rho_old = rho;
        rho = rr_rho[1];
    }
    copy_vector(x_start, x, parallel);
    return false;
}

bool solve_pcg(const CsrPattern& pattern, std::span<const double> diag, std::span<const double> offDiag,
               std::span<const double> rhs, std::span<double> x, KrylovWorkspace3d& ws, bool parallel) {
    const std::size_t n = x.size();
    // The conjugate gradient's q = A p and z = M^-1 r live in vectors of BiCGSTAB's.
    auto r = head(ws.r, n), p = head(ws.p, n), q = head(ws.v, n), z = head(ws.s, n);
    auto x_start = head(ws.x_start, n);
    BlockSums& sums = ws.sums;

    const auto [rr0, bb, r_largest] =
        start_residual(pattern, diag, offDiag, rhs, x, x_start, r, sums, parallel, [](std::uint64_t) {});
    const double bn = rhs_norm(bb);
    const double delta = 1e-30 * bn * bn;
    if (std::sqrt(rr0) / bn < pcg_tolerance) return true;

    // The multigrid preconditioner where the system allows it (positive diagonal), else Jacobi.
    const SparseView a{pattern.rowStart, pattern.columns, diag, offDiag};
    const bool multigrid = amg_refresh(ws.amg, a, parallel);
    double rho = varnok::precondition(ws.amg, multigrid, diag, r, r_largest, z, sums, parallel);
    copy_vector(z, p, parallel);

    // x takes each step alpha p in the pass that next rewrites p, which reads p anyway; the
    // step of the converged iteration is added on the way out.
    for (int iter = 0; iter < pcg_max_iter; ++iter) {
        if (job_superseded()) return false;
        const double sigma = matvec_dot(pattern, diag, offDiag, p, q, p, sums, parallel);
        if (std::fabs(sigma) < delta) break;
        const double alpha = rho / sigma;
        std::array<double, 2> rr_largest{};
        blocked_sums_and_max(n, parallel, sums, 2, rr_largest,
                             [&](std::uint64_t first, std::uint64_t end, double* acc) {
                                 for (std::uint64_t i = first; i < end; ++i) {
                                     r[i] -= alpha * q[i];
                                     acc[0] += r[i] * r[i];
                                     acc[1] = std::max(acc[1], std::fabs(r[i]));
                                 }
                             });
        if (std::sqrt(rr_largest[0]) / bn < pcg_tolerance) {
            elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t i = first; i < end; ++i) x[i] += alpha * p[i];
            });
            return true;
        }
        const double rho_new = varnok::precondition(ws.amg, multigrid, diag, r, rr_largest[1], z, sums, parallel);
        const double beta = rho_new / rho;
        elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) {
                x[i] += alpha * p[i];
                p[i] = z[i] + beta * p[i];
            }
        });
        rho = rho_new;
    }
    copy_vector(x_start, x, parallel);
    return false;
}

void gauss_seidel_sweeps(const CsrPattern& pattern, std::span<const double> diag, std::span<const double> offDiag,
                         std::span<const double> rhs, std::span<double> x) {
    const std::size_t n = x.size();
    for (int sweep = 0; sweep < gauss_seidel_count; ++sweep) {
        for (std::size_t i = 0; i < n; ++i) {
            double sum = rhs[i];
            for (std::uint64_t k = pattern.rowStart[i]; k < pattern.rowStart[i + 1]; ++k)
                sum += offDiag[k] * x[pattern.columns[k]];
            x[i] = sum / diag[i];
        }
    }
}

}  // namespace varnok
