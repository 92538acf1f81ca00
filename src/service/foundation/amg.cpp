#include "service/foundation/amg.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "service/foundation/blocked.hpp"
#include "service/foundation/row_products.hpp"

namespace varnok {

namespace {

constexpr std::uint32_t kAmgNone = std::numeric_limits<std::uint32_t>::max();
// A coupling is strong when it is at least this fraction of the geometric mean of the two
// diagonals; aggregates follow the strong couplings, so stretched cells coarsen along their
// short direction.
constexpr double kStrength = 0.08;
// Pairwise matching takes a partner whose coupling is at least this fraction of the row's
// strongest, so that on stretched cells pairs form along the short direction only: on the
// pipes, 0.25 lets many pairs form across it (a third more iterations at 9,600 cells), while
// 0.5 to 0.9 give about the same.
constexpr double kPairStrength = 0.6;
// Passes of pairwise matching per level: aggregates of about 2^passes rows. Aggregates of
// about 4 give each level a quarter of the rows above it; three passes (about 8) save coarse
// work but cost a fifth more iterations on the pipes.
constexpr int kPairPasses = 2;
// Coarsening stops at this size (the dense factor's) or when a level shrinks too little.
constexpr std::uint64_t kDenseRows = 200;
constexpr std::uint64_t kMaxDenseRows = 1000;
constexpr double kMinShrink = 0.85;
constexpr std::size_t kMaxLevels = 24;
// The Chebyshev smoother damps the upper part of the spectrum of D^-1 A, from hi / ratio to hi.
constexpr double kChebyRatio = 4.0;
// A W-cycle visits level l 2^l times, so when its coarse levels hold much work against level
// 0's, one smoothing step on each (half the cost of two) buys more than the few cycles it
// adds: with one step below level 0, the pipes of 150,000 and 614,400 cells take about 10 %
// more iterations and less time (with either grouping), while on the 9,600-cell one (coarse
// work 0.82 of level 0's with pairs) one step saves in the cycle what the added iterations
// cost. The measure is the matrix entries that the coarse levels' smoothing passes read per
// cycle, 2^l nnz_l summed above the dense level, against nnz_0.
constexpr double kLightCoarseWork = 1.25;
// Plain aggregates represent smooth errors only roughly; lengthening the coarse correction
// (by less than 2, so that the cycle stays a contraction) makes up for much of that, and the
// W-cycle keeps the rate from growing with the number of levels.
constexpr double kOverCorrect = 1.5;
// A level smoothed with one step hands its coarse correction more of the error than one
// smoothed with two, and takes a longer correction best: with 1.8 on the one-step levels the
// pipes of 150,000 and 614,400 cells need 12 % fewer iterations than with 1.5 (where 1.9 and
// 1.95 gain nothing more). Still below 2, so each level's cycle stays a contraction.
constexpr double kOverCorrectOneStep = 1.8;

// The row loops of the levels. A coarse level's rows are few but visited many times per cycle
// (twice as often on each level down), so they go to the pool from a smaller size than the
// Krylov vectors do; a share still needs enough rows to outweigh a round trip to the awake
// workers (1.5-2 us on 15 threads): 128 rows of a smoothing sweep take about as long.
constexpr std::uint64_t kLevelRowsPerShare = 128;
constexpr std::uint64_t kLevelMinRows = 2048;

template <class Body>
void level_rows(std::uint64_t n, bool parallel, Body&& body) {
    parallel_for_if(parallel, n, pool_min(kLevelMinRows, kLevelRowsPerShare), body);
}

// One level's matrix as the kernels read it: double on level 0 (the caller's), float below.
template <class T>
struct Rows {
    const std::uint64_t* rowStart;
    const std::uint32_t* columns;
    const T* diag;
    const T* offDiag;
    std::uint64_t n;
};

Rows<double> rows_of(const SparseView& a) {
    return Rows<double>{a.rowStart.data(), a.columns.data(), a.diag.data(), a.offDiag.data(), a.rows()};
}

// Level 0 reads the caller's pattern with its own single-precision values.
Rows<float> rows_of(const AmgLevel& l) {
    if (!l.view.rowStart.empty())
        return Rows<float>{l.view.rowStart.data(), l.view.columns.data(), l.diag.data(), l.offDiag.data(),
                           l.view.rows()};
    return Rows<float>{l.rowStart.data(), l.columns.data(), l.diag.data(), l.offDiag.data(), l.diag.size()};
}

// Greedy aggregation along strong couplings, in ascending row order: roots whose strong
// neighbours are all free take them; leftovers join the aggregate they couple to most
// strongly; what is still free forms aggregates of its own. Rows without any coupling join no
// aggregate (the smoother alone treats them). Returns the number of aggregates.
template <class T>
std::uint32_t aggregate_rows(const Rows<T>& a, std::vector<std::uint32_t>& agg) {
    const std::uint64_t n = a.n;
    agg.assign(n, kAmgNone);
    // A row whose own couplings are all zero (a pinned pressure level, say) joins nothing, and
    // nothing joins it through the entries that other rows keep in its column.
    std::vector<std::uint8_t> coupled(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
            if (a.offDiag[k] > 0 && a.columns[k] != i) coupled[i] = 1;
        }
    }
    auto strong = [&](std::uint64_t i, std::uint64_t k) {
        const std::uint64_t j = a.columns[k];
        const double c = a.offDiag[k];
        return j != i && coupled[j] && c > 0.0 &&
               c >= kStrength * std::sqrt(static_cast<double>(a.diag[i]) * static_cast<double>(a.diag[j]));
    };
    std::uint32_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] != kAmgNone || !coupled[i]) continue;
        bool free = true;
        bool any = false;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1] && free; ++k) {
            if (!strong(i, k)) continue;
            any = true;
            free = agg[a.columns[k]] == kAmgNone;
        }
        if (!any || !free) continue;
        agg[i] = count;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
            if (strong(i, k)) agg[a.columns[k]] = count;
        }
        ++count;
    }
    const std::vector<std::uint32_t> roots = agg;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] != kAmgNone || !coupled[i]) continue;
        double best = 0.0;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
            const std::uint32_t target = roots[a.columns[k]];
            if (target != kAmgNone && strong(i, k) && a.offDiag[k] > best) {
                best = a.offDiag[k];
                agg[i] = target;
            }
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] != kAmgNone || !coupled[i]) continue;
        agg[i] = count;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
            const std::uint64_t j = a.columns[k];
            if (agg[j] == kAmgNone && strong(i, k)) agg[j] = count;
        }
        ++count;
    }
    return count;
}

// One pass of pairwise matching, in ascending row order: a free row pairs with the free
// neighbour it couples to most strongly, provided that coupling is at least kPairStrength of
// its strongest one; a row left alone then joins the pair it couples to most strongly by the
// same test. Rows without any coupling join nothing on the first pass (a pinned pressure
// level, say); on later passes such a row is a whole group of the first, so it stays a group
// of its own (`keep_isolated`). Returns the number of groups.
template <class T>
std::uint32_t match_pairs(const Rows<T>& a, bool keep_isolated, std::vector<std::uint32_t>& agg) {
    const std::uint64_t n = a.n;
    // A row without couplings of its own is not taken into a group through the entries that
    // other rows keep in its column either.
    std::vector<double> strongest(n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
            if (a.columns[k] != i) strongest[i] = std::max(strongest[i], static_cast<double>(a.offDiag[k]));
        }
    }
    auto candidate = [&](std::uint64_t i, std::uint64_t k) {
        const std::uint64_t j = a.columns[k];
        return j != i && strongest[j] > 0.0 && a.offDiag[k] >= kPairStrength * strongest[i];
    };
    agg.assign(n, kAmgNone);
    std::uint32_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] != kAmgNone) continue;
        if (!(strongest[i] > 0.0) && !keep_isolated) continue;
        std::uint64_t partner = i;
        double best = 0.0;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1] && strongest[i] > 0.0; ++k) {
            const std::uint64_t j = a.columns[k];
            if (candidate(i, k) && agg[j] == kAmgNone && (partner == i || a.offDiag[k] > best)) {
                best = a.offDiag[k];
                partner = j;
            }
        }
        agg[i] = count;
        if (partner != i) agg[partner] = count;
        ++count;
    }
    // Groups of one would stall the coarsening.
    std::vector<std::uint32_t> size(count, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] != kAmgNone) ++size[agg[i]];
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (agg[i] == kAmgNone || size[agg[i]] != 1) continue;
        std::uint32_t target = kAmgNone;
        double best = 0.0;
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1] && strongest[i] > 0.0; ++k) {
            const std::uint64_t j = a.columns[k];
            if (candidate(i, k) && agg[j] != kAmgNone && size[agg[j]] >= 2 && (target == kAmgNone || a.offDiag[k] > best)) {
                best = a.offDiag[k];
                target = agg[j];
            }
        }
        if (target != kAmgNone) {
            --size[agg[i]];
            agg[i] = target;
            ++size[target];
        }
    }
    std::vector<std::uint32_t> renumber(count, kAmgNone);
    std::uint32_t kept = 0;
    for (std::uint32_t g = 0; g < count; ++g) {
        if (size[g] > 0) renumber[g] = kept++;
    }
    for (std::uint32_t& g : agg) {
        if (g != kAmgNone) g = renumber[g];
    }
    return kept;
}

// The member lists of the aggregates and the pattern of the next level.
template <class T>
void build_coarse_pattern(const Rows<T>& a, AmgLevel& fine, AmgLevel& coarse, std::uint32_t count) {
    const std::uint64_t n = a.n;
    fine.memberStart.assign(std::uint64_t{count} + 1, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (fine.aggregate[i] != kAmgNone) ++fine.memberStart[fine.aggregate[i] + 1];
    }
    for (std::uint32_t c = 0; c < count; ++c) fine.memberStart[c + 1] += fine.memberStart[c];
    fine.members.assign(fine.memberStart[count], 0);
    std::vector<std::uint64_t> cursor(fine.memberStart.begin(), fine.memberStart.end() - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (fine.aggregate[i] != kAmgNone) fine.members[cursor[fine.aggregate[i]]++] = static_cast<std::uint32_t>(i);
    }

    coarse.rowStart.assign(std::uint64_t{count} + 1, 0);
    coarse.columns.clear();
    std::vector<std::uint32_t> row;
    for (std::uint32_t c = 0; c < count; ++c) {
        row.clear();
        for (std::uint64_t m = fine.memberStart[c]; m < fine.memberStart[c + 1]; ++m) {
            const std::uint64_t i = fine.members[m];
            for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) {
                const std::uint32_t target = fine.aggregate[a.columns[k]];
                if (target != kAmgNone && target != c) row.push_back(target);
            }
        }
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        coarse.columns.insert(coarse.columns.end(), row.begin(), row.end());
        coarse.rowStart[c + 1] = coarse.columns.size();
    }
    coarse.diag.assign(count, 0.0f);
    coarse.offDiag.assign(coarse.columns.size(), 0.0f);
}

// Next level's values from this level's: each coarse row sums its members' rows, in
// ascending member and entry order, and writes only its own entries.
template <class T>
void restrict_matrix(const Rows<T>& fv, const AmgLevel& fine, AmgLevel& coarse, bool parallel) {
    const std::uint64_t count = coarse.diag.size();
    level_rows(count, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t c = first; c < end; ++c) {
            double d = 0.0;
            for (std::uint64_t k = coarse.rowStart[c]; k < coarse.rowStart[c + 1]; ++k) coarse.offDiag[k] = 0.0f;
            const auto first = coarse.columns.begin() + static_cast<std::ptrdiff_t>(coarse.rowStart[c]);
            const auto last = coarse.columns.begin() + static_cast<std::ptrdiff_t>(coarse.rowStart[c + 1]);
            for (std::uint64_t m = fine.memberStart[c]; m < fine.memberStart[c + 1]; ++m) {
                const std::uint64_t i = fine.members[m];
                d += fv.diag[i];
                for (std::uint64_t k = fv.rowStart[i]; k < fv.rowStart[i + 1]; ++k) {
                    const std::uint32_t target = fine.aggregate[fv.columns[k]];
                    if (target == kAmgNone) continue;
                    if (target == c) {
                        d -= fv.offDiag[k];
                    } else {
                        // Coarse rows are short and sorted; finding the entry again costs less
                        // than keeping its position for every fine entry.
                        coarse.offDiag[static_cast<std::uint64_t>(std::lower_bound(first, last, target) -
                                                                  coarse.columns.begin())] +=
                            static_cast<float>(fv.offDiag[k]);
                    }
                }
            }
            coarse.diag[c] = static_cast<float>(d);
        }
    });
}

// Aggregates from kPairPasses passes of pairwise matching, each on the matrix of the groups
// the passes before it formed: pairs of pairs follow the strongest couplings at every scale,
// which keeps aggregates compact and their sizes even. Returns the number of aggregates.
template <class T>
std::uint32_t pairwise_aggregates(const Rows<T>& a, std::vector<std::uint32_t>& agg) {
    std::uint32_t count = match_pairs(a, false, agg);
    // The groups' matrix after each pass, and which group each of its rows went to.
    AmgLevel groups;
    groups.aggregate = agg;
    for (int pass = 1; pass < kPairPasses && count > 0; ++pass) {
        AmgLevel next;
        if (pass == 1) {
            build_coarse_pattern(a, groups, next, count);
            restrict_matrix(a, groups, next, false);
        } else {
            build_coarse_pattern(rows_of(groups), groups, next, count);
            restrict_matrix(rows_of(groups), groups, next, false);
        }
        count = match_pairs(rows_of(next), true, next.aggregate);
        for (std::uint32_t& g : agg) {
            if (g != kAmgNone) g = next.aggregate[g];
        }
        groups = std::move(next);
    }
    return count;
}

template <class T>
std::uint32_t group_rows(AmgAggregation how, const Rows<T>& a, std::vector<std::uint32_t>& agg) {
    return how == AmgAggregation::Pairs ? pairwise_aggregates(a, agg) : aggregate_rows(a, agg);
}

void allocate_work(AmgLevel& l, std::uint64_t n, bool coarse) {
    for (std::vector<float>* v : {&l.r, &l.d0, &l.d1, &l.invDiag}) v->assign(n, 0.0f);
    if (coarse) {
        for (std::vector<float>* v : {&l.b, &l.x, &l.b2, &l.x2}) v->assign(n, 0.0f);
    }
}

// The power of two that brings `largest` near 1; scaling by it is exact.
double unit_scale(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
    return std::ldexp(1.0, -std::ilogb(largest));
}

// Level 0's single-precision values: the caller's times the power of two that brings the
// largest diagonal near 1, so that systems of any scale stay far inside the float range.
void copy_top(AmgHierarchy& h, const SparseView& a, bool parallel) {
    double largest = 0.0;
    for (const double d : a.diag) largest = std::max(largest, d);
    h.scale = unit_scale(largest);
    AmgLevel& top = h.levels[0];
    level_rows(a.rows(), parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i) {
            top.diag[i] = static_cast<float>(a.diag[i] * h.scale);
            for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k)
                top.offDiag[k] = static_cast<float>(a.offDiag[k] * h.scale);
        }
    });
}

void build(AmgHierarchy& h, const SparseView& a) {
    h.levels.clear();
    h.levels.emplace_back();
    h.levels[0].view = a;
    h.levels[0].diag.assign(a.rows(), 0.0f);
    h.levels[0].offDiag.assign(a.columns.size(), 0.0f);
    allocate_work(h.levels[0], a.rows(), false);
    copy_top(h, a, false);
    for (;;) {
        const std::size_t at = h.levels.size() - 1;
        const std::uint64_t n = at == 0 ? a.rows() : h.levels[at].diag.size();
        if (n <= kDenseRows || h.levels.size() >= kMaxLevels) break;
        std::vector<std::uint32_t> agg;
        const std::uint32_t count = at == 0 ? group_rows(h.aggregation, rows_of(a), agg)
                                             : group_rows(h.aggregation, rows_of(h.levels[at]), agg);
        if (count == 0 || static_cast<double>(count) > kMinShrink * static_cast<double>(n)) break;
        h.levels[at].aggregate = std::move(agg);
        AmgLevel coarse;
        if (at == 0) {
            build_coarse_pattern(rows_of(a), h.levels[at], coarse, count);
        } else {
            build_coarse_pattern(rows_of(h.levels[at]), h.levels[at], coarse, count);
        }
        allocate_work(coarse, count, true);
        h.levels.push_back(std::move(coarse));
        // Aggregating the next level needs its values.
        AmgLevel& fine = h.levels[at];
        restrict_matrix(rows_of(fine), fine, h.levels.back(), false);
    }
    const std::uint64_t last = h.levels.size() == 1 ? a.rows() : h.levels.back().diag.size();
    h.dense.assign(last <= kMaxDenseRows ? last * last : 0, 0.0);
    h.denseLive.assign(last <= kMaxDenseRows ? last : 0, 0);
    double coarse_work = 0.0;
    const std::size_t smoothed = h.dense.empty() ? h.levels.size() : h.levels.size() - 1;
    for (std::size_t l = 1; l < smoothed; ++l)
        coarse_work += std::ldexp(static_cast<double>(h.levels[l].offDiag.size()), static_cast<int>(l));
    h.lightCoarse = coarse_work > kLightCoarseWork * static_cast<double>(a.columns.size());
    h.built = true;
}

// Inverse diagonal and the Gershgorin bound of D^-1 A that the smoother is tuned to. The bound
// is a maximum, so fixed blocks taken in any order give the same value.
template <class T>
void smoother_setup(const Rows<T>& a, T* inv, AmgLevel& l, bool parallel) {
    const std::uint64_t n = a.n;
    const std::uint64_t blocks = sum_block_count(n);
    l.blockBound.resize(blocks);
    elementwise(blocks, parallel && n >= kBlockedMinRows, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            double hi = 1.0;
            const std::uint64_t end = std::min(n, (b + 1) * kSumBlock);
            for (std::uint64_t i = b * kSumBlock; i < end; ++i) {
                const double d = a.diag[i];
                if (!(d > 0.0) || !std::isfinite(d)) {
                    inv[i] = 0;
                    continue;
                }
                inv[i] = static_cast<T>(1.0 / d);
                double off = 0.0;
                for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) off += std::fabs(a.offDiag[k]);
                hi = std::max(hi, 1.0 + off / d);
            }
            l.blockBound[b] = hi;
        }
    });
    double hi = 1.0;
    for (const double bound : l.blockBound) hi = std::max(hi, bound);
    l.chebyHi = hi;
    l.chebyLo = hi / kChebyRatio;
}

template <class T>
void dense_factor(AmgHierarchy& h, const Rows<T>& a) {
    const std::uint64_t n = a.n;
    if (h.dense.size() != n * n) return;
    std::fill(h.dense.begin(), h.dense.end(), 0.0);
    double* m = h.dense.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        m[i * n + i] = a.diag[i];
        for (std::uint64_t k = a.rowStart[i]; k < a.rowStart[i + 1]; ++k) m[i * n + a.columns[k]] -= a.offDiag[k];
    }
    // Cholesky, lower triangle in place. A pivot that is not clearly positive (a level with a
    // floating pressure level, say) drops its unknown from the coarse correction instead of
    // dividing by it.
    for (std::uint64_t j = 0; j < n; ++j) {
        double d = m[j * n + j];
        for (std::uint64_t k = 0; k < j; ++k) d -= m[j * n + k] * m[j * n + k];
        const double scale = std::fabs(static_cast<double>(a.diag[j]));
        h.denseLive[j] = d > 1e-12 * scale && std::isfinite(d) ? 1 : 0;
        const double lj = h.denseLive[j] ? std::sqrt(d) : 0.0;
        m[j * n + j] = lj;
        if (!h.denseLive[j]) {
            for (std::uint64_t i = j + 1; i < n; ++i) m[i * n + j] = 0.0;
            continue;
        }
        // Each entry's sum is a chain of dependent subtractions: the rows below go in groups
        // whose chains run side by side, every one still in ascending k.
        constexpr std::uint64_t group = 8;
        const double* rj = m + j * n;
        std::uint64_t i = j + 1;
        for (; i + group <= n; i += group) {
            double s[group];
            for (std::uint64_t r = 0; r < group; ++r) s[r] = m[(i + r) * n + j];
            for (std::uint64_t k = 0; k < j; ++k) {
                const double mjk = rj[k];
                for (std::uint64_t r = 0; r < group; ++r) s[r] -= m[(i + r) * n + k] * mjk;
            }
            for (std::uint64_t r = 0; r < group; ++r) m[(i + r) * n + j] = s[r] / lj;
        }
        for (; i < n; ++i) {
            double s = m[i * n + j];
            for (std::uint64_t k = 0; k < j; ++k) s -= m[i * n + k] * rj[k];
            m[i * n + j] = s / lj;
        }
    }
}

// The coarsest system, in double whatever the level's own precision.
template <class B, class X>
void dense_solve(const AmgHierarchy& h, const B* b, X* x, std::uint64_t n, std::vector<double>& y) {
    const double* m = h.dense.data();
    y.resize(n);
    // Forward substitution: each row's sum is one chain of dependent subtractions, so rows go
    // in groups whose sums over the columns before the group run side by side; each row then
    // finishes inside the group in order. Every row still sums in ascending column order.
    constexpr std::uint64_t group = 8;
    for (std::uint64_t i0 = 0; i0 < n; i0 += group) {
        const std::uint64_t g = std::min(group, n - i0);
        double s[group];
        const double* row[group];
        for (std::uint64_t r = 0; r < g; ++r) {
            s[r] = b[i0 + r];
            row[r] = m + (i0 + r) * n;
        }
        if (g == group) {
            for (std::uint64_t k = 0; k < i0; ++k) {
                const double yk = y[k];
                for (std::uint64_t r = 0; r < group; ++r) s[r] -= row[r][k] * yk;
            }
        } else {
            for (std::uint64_t k = 0; k < i0; ++k) {
                for (std::uint64_t r = 0; r < g; ++r) s[r] -= row[r][k] * y[k];
            }
        }
        for (std::uint64_t r = 0; r < g; ++r) {
            const std::uint64_t i = i0 + r;
            for (std::uint64_t k = i0; k < i; ++k) s[r] -= row[r][k] * y[k];
            y[i] = h.denseLive[i] ? s[r] / row[r][i] : 0.0;
        }
    }
    // Back substitution by rows of the factor: once y[k] is known, it leaves every row above
    // at once, from a contiguous row of the factor, so the updates run side by side instead of
    // as one long chain (each row subtracts in descending k).
    for (std::uint64_t k = n; k-- > 0;) {
        const double* row = m + k * n;
        const double yk = h.denseLive[k] ? y[k] / row[k] : 0.0;
        y[k] = yk;
        for (std::uint64_t i = 0; i < k; ++i) y[i] -= row[i] * yk;
    }
    for (std::uint64_t i = 0; i < n; ++i) x[i] = static_cast<X>(y[i]);
}

template <class T>
struct Cheby {
    T inv_theta, c_prev, c_res;  // d1 = c_prev d0 + c_res D^-1 r
};

template <class T>
Cheby<T> chebyshev(const AmgLevel& l) {
    const double theta = 0.5 * (l.chebyHi + l.chebyLo);
    const double delta = 0.5 * (l.chebyHi - l.chebyLo);
    const double sigma = theta / delta;
    const double rho0 = 1.0 / sigma;
    const double rho1 = 1.0 / (2.0 * sigma - rho0);
    return Cheby<T>{static_cast<T>(1.0 / theta), static_cast<T>(rho1 * rho0), static_cast<T>(2.0 * rho1 / delta)};
}

// Calls out(i, (A v)_i) for the rows [first, end), ascending; v may be of another type than
// the matrix (level 0's double solution), read as T.
template <class T, class X, class Out>
inline void products(const Rows<T>& a, const X* v, std::uint64_t first, std::uint64_t end, Out&& out) {
    row_products(a.rowStart, a.columns, a.diag, a.offDiag, v, first, end, out);
}

// What both smoothing passes read: the level's matrix, the Chebyshev coefficients, the
// residual and step vectors, the inverse diagonal.
template <class T>
struct Smoothing {
    Rows<T> a;
    Cheby<T> c;
    T* r;
    T* d0;
    T* d1;
    const T* inv;
};

Smoothing<float> smoothing(AmgLevel& l) {
    return Smoothing<float>{rows_of(l), chebyshev<float>(l), l.r.data(), l.d0.data(), l.d1.data(), l.invDiag.data()};
}

// Two Chebyshev steps from x = 0 for A x = b, leaving r = b - A x and the solution as d0 + d1;
// `row_done(i)` runs in the last pass once row i is complete. B reads the right side (level 0:
// the caller's, scaled). `started`: the caller has already taken the first step,
// d0 = D^-1 b / theta, in the pass that formed b.
template <class T, class B, class RowDone>
void two_steps(const Smoothing<T>& s, const B& b, bool parallel, bool started, RowDone row_done) {
    const auto& [a, c, r, d0, d1, inv] = s;
    const std::uint64_t n = a.n;
    if (!started) {
        level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) d0[i] = c.inv_theta * inv[i] * static_cast<T>(b[i]);
        });
    }
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(a, d0, first, end, [&](std::uint64_t i, T ad0) {
            const T ri = static_cast<T>(b[i]) - ad0;
            r[i] = ri;
            d1[i] = c.c_prev * d0[i] + c.c_res * inv[i] * ri;
        });
    });
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(a, d1, first, end, [&](std::uint64_t i, T ad1) {
            r[i] -= ad1;
            row_done(i);
        });
    });
}

// The same two steps with the solution stored in x, of type X (level 0: double).
template <class T, class B, class X>
void pre_smooth(const Smoothing<T>& s, const B& b, X* x, bool parallel) {
    two_steps(s, b, parallel, false,
              [&](std::uint64_t i) { x[i] = static_cast<X>(s.d0[i]) + static_cast<X>(s.d1[i]); });
}

// The caller's right side times a power of two, read in single precision.
struct ScaledRhs {
    const double* v;
    double scale;
    float operator[](std::uint64_t i) const { return static_cast<float>(v[i] * scale); }
};

// How a coarse level's cycle starts and ends. A caller that forms the level's right side in a
// row-wise pass of its own takes the cycle's first step there (`started`); a caller that only
// adds the result to another vector has the last pass add it there (`add_to`) instead of
// storing it in x and passing over both again.
struct CycleEnds {
    bool started = false;
    float* add_to = nullptr;
};

// The coarse levels' cycle (level >= 1, single precision).
void coarse_cycle(AmgHierarchy& h, std::size_t level, const float* b, float* x, bool parallel, CycleEnds ends);

// A coarse level whose cycle smooths (it is not the coarsest) can be started by its caller.
bool smoothed(const AmgHierarchy& h, std::size_t level) { return level + 1 < h.levels.size(); }

// The first step of a level's cycle from x = 0 for the right side value bc of row i, written
// where the cycle expects it (d0, for one Chebyshev step or two).
struct FirstStep {
    Cheby<float> c;
    const float* inv;
    float* out;
    void operator()(std::uint64_t i, float bc) const { out[i] = c.inv_theta * inv[i] * bc; }
};

FirstStep first_step(AmgLevel& l) { return FirstStep{chebyshev<float>(l), l.invDiag.data(), l.d0.data()}; }

// Restricts the level's residual to the next level and runs the coarse correction (twice,
// for the W-cycle), leaving it in next.x.
void coarse_correction(AmgHierarchy& h, std::size_t level, const float* r, bool parallel) {
    const AmgLevel& l = h.levels[level];
    AmgLevel& next = h.levels[level + 1];
    const std::uint64_t count = next.b.size();
    const bool start_next = smoothed(h, level + 1);
    const FirstStep step = first_step(next);
    level_rows(count, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t c = first; c < end; ++c) {
            float s = 0.0f;
            for (std::uint64_t m = l.memberStart[c]; m < l.memberStart[c + 1]; ++m) s += r[l.members[m]];
            next.b[c] = s;
            if (start_next) step(c, s);
        }
    });
    coarse_cycle(h, level + 1, next.b.data(), next.x.data(), parallel, CycleEnds{start_next, nullptr});
    if (level + 2 < h.levels.size()) {
        // W-cycle: a second coarse pass on what the first left over. Twice a symmetric B is
        // 2B - BAB, symmetric again, so the preconditioner stays fit for conjugate gradients.
        // Its result is added to the first's in its own last pass.
        const Rows<float> ca = rows_of(next);
        const FirstStep step2 = first_step(next);
        level_rows(count, parallel, [&](std::uint64_t first, std::uint64_t end) {
            products(ca, next.x.data(), first, end, [&](std::uint64_t c, float ax) {
                const float b2 = next.b[c] - ax;
                next.b2[c] = b2;
                step2(c, b2);
            });
        });
        coarse_cycle(h, level + 1, next.b2.data(), next.x2.data(), parallel, CycleEnds{true, next.x.data()});
    }
}

void prolong(const AmgLevel& l, const AmgLevel& next, float factor, float* x, std::uint64_t n, bool parallel) {
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i) {
            const std::uint32_t c = l.aggregate[i];
            if (c != kAmgNone) x[i] += factor * next.x[c];
        }
    });
}

// One Chebyshev step (a damped Jacobi step, D^-1 / theta) from x = 0 before the coarse
// correction and one from the corrected x after it: the same symmetric operator on both sides,
// so the cycle stays fit for conjugate gradients. The solution lives in d0 until the last
// step, which writes it to x (or adds it to ends.add_to) in the pass of its product.
void light_cycle(AmgHierarchy& h, std::size_t level, const Smoothing<float>& s, const float* b, float* x,
                 bool parallel, CycleEnds ends) {
    const auto& [a, c, r, d0, d1, inv] = s;
    const std::uint64_t n = a.n;
    if (!ends.started) {
        level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) d0[i] = c.inv_theta * inv[i] * b[i];
        });
    }
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(a, d0, first, end, [&](std::uint64_t i, float ad0) { r[i] = b[i] - ad0; });
    });
    coarse_correction(h, level, r, parallel);
    prolong(h.levels[level], h.levels[level + 1], static_cast<float>(kOverCorrectOneStep), d0, n, parallel);
    float* into = ends.add_to;
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(a, d0, first, end, [&](std::uint64_t i, float ad0) {
            const float xi = d0[i] + c.inv_theta * inv[i] * (b[i] - ad0);
            if (into != nullptr) {
                into[i] += xi;
            } else {
                x[i] = xi;
            }
        });
    });
}

// The last pass of a two-step cycle: given (A step)_i, the level's solution in row i.
struct LastStep {
    Cheby<float> c;
    const float* inv;
    const float* res;
    const float* step;
    const float* x;
    float operator()(std::uint64_t i, float astep) const {
        const float ri = res[i] - astep;
        return (x[i] + step[i]) + (c.c_prev * step[i] + c.c_res * inv[i] * ri);
    }
};

// A level's cycle with two Chebyshev steps on each side, all but its last pass, which the
// caller fuses with what it does with the result: the product of LastStep::step and LastStep.
// The solution needs no vector of its own until then: after the pre-smoothing it is d0 + d1,
// which the prolongation stores in d0, and the post-smoothing's first step goes to d1, free by
// then. B reads the right side (level 0: the caller's, scaled); `started` as for two_steps.
template <class B>
LastStep two_step_cycle(AmgHierarchy& h, std::size_t level, const Smoothing<float>& s, const B& b, bool started,
                        bool parallel) {
    const auto& [a, c, res, d0, d1, inv] = s;
    const std::uint64_t n = a.n;
    two_steps(s, b, parallel, started, [](std::uint64_t) {});
    coarse_correction(h, level, res, parallel);
    const AmgLevel& l = h.levels[level];
    const float* e = h.levels[level + 1].x.data();
    float* x = d0;
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i) {
            const std::uint32_t agg = l.aggregate[i];
            const float xi = d0[i] + d1[i];
            x[i] = agg != kAmgNone ? xi + static_cast<float>(kOverCorrect) * e[agg] : xi;
        }
    });
    float* step = d1;
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(a, x, first, end, [&](std::uint64_t i, float ax) {
            const float ri = b[i] - ax;
            res[i] = ri;
            step[i] = c.inv_theta * inv[i] * ri;
        });
    });
    return LastStep{c, inv, res, step, x};
}

void coarse_cycle(AmgHierarchy& h, std::size_t level, const float* b, float* x, bool parallel, CycleEnds ends) {
    AmgLevel& l = h.levels[level];
    const Smoothing<float> s = smoothing(l);
    const std::uint64_t n = s.a.n;
    if (!smoothed(h, level)) {
        // The coarsest level: its callers neither start it nor collect into another vector.
        if (!h.dense.empty()) {
            dense_solve(h, b, x, n, h.denseWork);
        } else {
            pre_smooth(s, b, x, parallel);
        }
        return;
    }
    if (h.lightCoarse) {
        light_cycle(h, level, s, b, x, parallel, ends);
        return;
    }
    const LastStep last = two_step_cycle(h, level, s, b, ends.started, parallel);
    float* into = ends.add_to;
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        products(s.a, last.step, first, end, [&](std::uint64_t i, float astep) {
            if (into != nullptr) {
                into[i] += last(i, astep);
            } else {
                x[i] = last(i, astep);
            }
        });
    });
}

// Level 0's cycle: z = M^-1 r in the caller's units, and r . z, both in the last pass.
double top_cycle(AmgHierarchy& h, std::span<const double> r, const ScaledRhs& b, double back, std::span<double> z,
                 BlockSums& sums, bool parallel) {
    const Smoothing<float> s = smoothing(h.levels[0]);
    const LastStep last = two_step_cycle(h, 0, s, b, false, parallel);
    return blocked_sum(s.a.n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
        products(s.a, last.step, first, end, [&](std::uint64_t i, float astep) {
            z[i] = static_cast<double>(last(i, astep)) * back;
            acc += r[i] * z[i];
        });
    });
}

// A fingerprint of the pattern (FNV-1a over the row starts and columns): a system whose
// couplings moved between rows needs new aggregates, not just new values.
std::uint64_t pattern_print(const SparseView& a) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) {
        hash ^= v;
        hash *= 1099511628211ull;
    };
    for (const std::uint64_t v : a.rowStart) mix(v);
    for (const std::uint32_t v : a.columns) mix(v);
    return hash;
}

}  // namespace

bool amg_refresh(AmgHierarchy& h, const SparseView& a, bool parallel) {
    const std::uint64_t n = a.rows();
    // Rows are counted in 32 bits inside the hierarchy.
    if (n >= kAmgNone) return false;
    std::atomic<bool> usable{true};
    level_rows(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i) {
            if (!(a.diag[i] > 0.0) || !std::isfinite(a.diag[i])) {
                usable.store(false, std::memory_order_relaxed);
                return;
            }
        }
    });
    if (!usable.load(std::memory_order_relaxed)) return false;
    // The systems of one solve share their pattern's storage; fingerprinting it again at every
    // refresh would cost a serial pass over every entry.
    const bool same_storage = h.built && h.rows == n && h.rowStartData == a.rowStart.data() &&
                              h.columnsData == a.columns.data() && h.columnCount == a.columns.size();
    if (!same_storage) {
        const std::uint64_t print = pattern_print(a);
        if (!h.built || h.rows != n || h.pattern != print) {
            build(h, a);
            h.rows = n;
            h.pattern = print;
        }
        h.rowStartData = a.rowStart.data();
        h.columnsData = a.columns.data();
        h.columnCount = a.columns.size();
    }
    h.levels[0].view = a;
    copy_top(h, a, parallel);
    for (std::size_t l = 0; l + 1 < h.levels.size(); ++l)
        restrict_matrix(rows_of(h.levels[l]), h.levels[l], h.levels[l + 1], parallel);
    for (AmgLevel& l : h.levels) smoother_setup(rows_of(l), l.invDiag.data(), l, parallel);
    dense_factor(h, rows_of(h.levels.back()));
    return true;
}

double amg_apply(AmgHierarchy& h, std::span<const double> r, double r_largest, std::span<double> z, BlockSums& sums,
                 bool parallel) {
    const std::uint64_t n = r.size();
    AmgLevel& top = h.levels[0];
    const Smoothing<float> s = smoothing(top);
    // The cycle works on r times a power of two that brings its largest entry near 1 (its
    // entries shrink by eight orders over a solve), and on the scaled matrix; z comes back in
    // the caller's units in the last pass.
    const double r_scale = unit_scale(r_largest);
    const double back = h.scale / r_scale;
    const ScaledRhs b{r.data(), r_scale};
    if (h.levels.size() == 1) {
        if (!h.dense.empty()) {
            for (std::uint64_t i = 0; i < n; ++i) s.d1[i] = b[i];
            dense_solve(h, s.d1, z.data(), n, h.denseWork);
        } else {
            pre_smooth(s, b, z.data(), parallel);
        }
        return blocked_sum(n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
            for (std::uint64_t i = first; i < end; ++i) {
                z[i] *= back;
                acc += r[i] * z[i];
            }
        });
    }
    return top_cycle(h, r, b, back, z, sums, parallel);
}

double precondition(AmgHierarchy& h, bool multigrid, std::span<const double> diag, std::span<const double> r,
                    double r_largest, std::span<double> z, BlockSums& sums, bool parallel) {
    const std::uint64_t n = r.size();
    if (multigrid) return amg_apply(h, r, r_largest, z, sums, parallel);
    return blocked_sum(n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
        for (std::uint64_t i = first; i < end; ++i) {
            z[i] = r[i] / diag[i];
            acc += r[i] * z[i];
        }
    });
}

}  // namespace varnok
