// The circuit model's s-domain coefficients: reference values at the stock components, the exact
// zeros of the degenerate corner, and an independent nodal solution of the network.

#include "tonestack/tone_stack_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>
#include <vector>

namespace grunhald {
namespace {

using cplx = std::complex<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Half a unit in the last place of `ref` written with `digits` significant digits.
double halfUnit(double ref, int digits) {
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(ref))) - (digits - 1));
}

// Compares to a value quoted to `digits` significant digits; a quoted 0 must be exactly 0. A few
// units of double rounding are allowed beyond the half unit, since some quoted values are exact
// ties (den2 = 3.1914415625e-06 is quoted as 3.191441562e-06).
void expectQuoted(double actual, double ref, int digits, const char* what) {
    if (ref == 0.0) {
        EXPECT_EQ(actual, 0.0) << what;
    } else {
        const double doubleRounding = 8.0 * std::numeric_limits<double>::epsilon() * std::fabs(ref);
        EXPECT_NEAR(actual, ref, halfUnit(ref, digits) + doubleRounding) << what;
    }
}

void expectCoeffs(const AnalogCoeffs& a, const std::array<double, 6>& ref, int digits) {
    expectQuoted(a.num1, ref[0], digits, "num1");
    expectQuoted(a.num2, ref[1], digits, "num2");
    expectQuoted(a.num3, ref[2], digits, "num3");
    expectQuoted(a.den1, ref[3], digits, "den1");
    expectQuoted(a.den2, ref[4], digits, "den2");
    expectQuoted(a.den3, ref[5], digits, "den3");
}

cplx fromCoeffs(const AnalogCoeffs& a, cplx s) {
    const cplx num = ((a.num3 * s + a.num2) * s + a.num1) * s;
    const cplx den = ((a.den3 * s + a.den2) * s + a.den1) * s + 1.0;
    return num / den;
}

struct KnobCase {
    double t, m, l;
    std::array<double, 6> coeffs; // num1, num2, num3, den1, den2, den3
};

TEST(ToneStackCircuit, StockComponentsGiveReferenceCoefficients) {
    const KnobCase cases[] = {
        {0.5,
         0.5,
         0.1,
         {0.00225, 7.05125e-07, 9.7425e-11, 0.004871075, 3.191441562e-06, 1.747349775e-10}},
        {0,
         0,
         0,
         {0.000493902439, 4.414634146e-08, 0, 0.002848727439, 7.473072683e-07, 3.511658537e-11}},
        {1,
         1,
         1,
         {0.009370879121, 5.341318681e-06, 9.516483516e-10, 0.01419067665, 1.929132965e-05,
          9.703712088e-10}},
        {0.5, 1, 0, {0.000902173913, 1.273913043e-07, 0, 0.003334444565, 2.04589413e-07, 0}},
        {1,
         0,
         0,
         {0.0004460784314, 1.452941176e-07, 2.745098039e-11, 0.002836442647, 7.104951569e-07,
          2.826666667e-11}},
        {0,
         1,
         1,
         {0.01049691358, 5.931604938e-06, 3.777777778e-10, 0.01309865216, 1.769578664e-05,
          1.106555309e-09}},
    };
    const ToneStackComponents stock;
    for (const KnobCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << k.t << " m=" << k.m << " l=" << k.l);
        expectCoeffs(stock.analogCoeffs(k.t, k.m, k.l), k.coeffs, 10);
    }
}

TEST(ToneStackCircuit, IdealSourceAndOpenLoadGiveExpandedPolynomialValues) {
    ToneStackComponents ideal;
    ideal.Rs = 0.0;
    ideal.RL = kInf;
    // These values are exact decimals, checked to 14 significant digits: room for the double
    // rounding of sums of a few dozen positive products, and no more.
    expectCoeffs(
        ideal.analogCoeffs(0.5, 0.5, 0.1),
        {0.0028125, 8.8140625e-07, 1.2178125e-10, 0.00508375, 3.47140625e-06, 2.0053125e-10}, 14);
    expectCoeffs(ideal.analogCoeffs(1, 1, 1),
                 {0.02131875, 1.21515e-05, 2.165e-09, 0.02355875, 3.45515e-05, 2.165e-09}, 14);
}

TEST(ToneStackCircuit, OpenLoadLeavesNumeratorUnscaled) {
    // An open output draws no current, so the constant term that normalises the coefficients is
    // 1: the numerator, which the source resistance never enters, equals the ideal-source one.
    ToneStackComponents open;
    open.RL = kInf;
    const AnalogCoeffs a = open.analogCoeffs(0.5, 0.5, 0.1);
    EXPECT_NEAR(a.num1, 0.0028125, halfUnit(0.0028125, 14));
    EXPECT_NEAR(a.num2, 8.8140625e-07, halfUnit(8.8140625e-07, 14));
    EXPECT_NEAR(a.num3, 1.2178125e-10, halfUnit(1.2178125e-10, 14));
}

TEST(ToneStackCircuit, BassZeroMidOneIsExactlySecondOrder) {
    ToneStackComponents loaded;
    ToneStackComponents open;
    open.RL = kInf;
    for (const ToneStackComponents& c : {loaded, open}) {
        for (double t : {0.0, 0.1, 0.37, 0.5, 0.9, 1.0}) {
            const AnalogCoeffs a = c.analogCoeffs(t, 1.0, 0.0);
            EXPECT_EQ(a.num3, 0.0) << "t=" << t;
            EXPECT_EQ(a.den3, 0.0) << "t=" << t;
            EXPECT_GT(a.den2, 0.0) << "t=" << t;
        }
        const AnalogCoeffs zero = c.analogCoeffs(0.0, 0.0, 0.0);
        EXPECT_EQ(zero.num3, 0.0);
        EXPECT_GT(zero.den3, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Nodal analysis of the netlist, independent of the closed-form coefficients.

enum Node { kSrc, kIn, kT, kO, kU, kN, kM, kW, kGnd, kNodeCount };

struct Element {
    Node a, b;
    bool capacitor;
    double value; // ohms or farads
};

// Solves A x = b in place by Gaussian elimination with partial pivoting.
std::vector<cplx> solve(std::vector<std::vector<cplx>> A, std::vector<cplx> b) {
    const std::size_t n = b.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r) {
            if (std::abs(A[r][col]) > std::abs(A[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(A[col], A[pivot]);
        std::swap(b[col], b[pivot]);
        for (std::size_t r = col + 1; r < n; ++r) {
            const cplx f = A[r][col] / A[col][col];
            for (std::size_t k = col; k < n; ++k) {
                A[r][k] -= f * A[col][k];
            }
            b[r] -= f * b[col];
        }
    }
    std::vector<cplx> x(n);
    for (std::size_t i = n; i-- > 0;) {
        cplx acc = b[i];
        for (std::size_t k = i + 1; k < n; ++k) {
            acc -= A[i][k] * x[k];
        }
        x[i] = acc / A[i][i];
    }
    return x;
}

// V(O) / V(source) of the network at complex frequency s. Zero-ohm pot sections merge their two
// nodes; an infinite resistance is left out.
cplx nodalResponse(const ToneStackComponents& c, double t, double m, double l, cplx s) {
    const Element elements[] = {
        {kSrc, kIn, false, c.Rs},    {kIn, kT, true, c.C1},     {kT, kO, false, (1 - t) * c.R1},
        {kO, kU, false, t * c.R1},   {kIn, kN, false, c.R4},    {kN, kU, true, c.C2},
        {kN, kW, true, c.C3},        {kU, kM, false, l * c.R2}, {kM, kW, false, (1 - m) * c.R3},
        {kW, kGnd, false, m * c.R3}, {kO, kGnd, false, c.RL},
    };

    std::array<int, kNodeCount> parent;
    for (int i = 0; i < kNodeCount; ++i) {
        parent[i] = i;
    }
    auto find = [&](int i) {
        while (parent[i] != i) {
            i = parent[i];
        }
        return i;
    };
    for (const Element& e : elements) {
        if (!e.capacitor && e.value == 0.0) {
            parent[find(e.a)] = find(e.b);
        }
    }
    const int src = find(kSrc);
    const int gnd = find(kGnd);
    EXPECT_NE(src, gnd);

    // Unknown voltages: every merged node that is neither the source nor ground.
    std::array<int, kNodeCount> index;
    index.fill(-1);
    int n = 0;
    for (int i = 0; i < kNodeCount; ++i) {
        const int r = find(i);
        if (r != src && r != gnd && index[r] < 0) {
            index[r] = n++;
        }
    }
    auto fixedVoltage = [&](int root) { return root == src ? 1.0 : 0.0; };

    std::vector<std::vector<cplx>> Y(n, std::vector<cplx>(n));
    std::vector<cplx> I(n);
    for (const Element& e : elements) {
        if (!e.capacitor && std::isinf(e.value)) {
            continue;
        }
        const int a = find(e.a);
        const int b = find(e.b);
        if (a == b) {
            continue;
        }
        const cplx y = e.capacitor ? s * e.value : cplx(1.0 / e.value);
        const int ia = index[a];
        const int ib = index[b];
        if (ia >= 0) {
            Y[ia][ia] += y;
            if (ib >= 0) {
                Y[ia][ib] -= y;
            } else {
                I[ia] += y * fixedVoltage(b);
            }
        }
        if (ib >= 0) {
            Y[ib][ib] += y;
            if (ia >= 0) {
                Y[ib][ia] -= y;
            } else {
                I[ib] += y * fixedVoltage(a);
            }
        }
    }
    const std::vector<cplx> v = solve(Y, I);
    const int o = find(kO);
    return index[o] >= 0 ? v[index[o]] : cplx(fixedVoltage(o));
}

ToneStackComponents makeComponents(double R1, double R2, double R3, double R4, double C1, double C2,
                                   double C3, double Rs, double RL) {
    ToneStackComponents c;
    c.R1 = R1;
    c.R2 = R2;
    c.R3 = R3;
    c.R4 = R4;
    c.C1 = C1;
    c.C2 = C2;
    c.C3 = C3;
    c.Rs = Rs;
    c.RL = RL;
    return c;
}

TEST(ToneStackCircuit, CoefficientsAgreeWithNodalSolutionOfTheNetwork) {
    const ToneStackComponents sets[] = {
        ToneStackComponents{},
        makeComponents(250e3, 250e3, 10e3, 100e3, 250e-12, 100e-9, 47e-9, 600.0, kInf),
        makeComponents(220e3, 1e6, 22e3, 33e3, 470e-12, 22e-9, 22e-9, 10e3, 470e3),
        makeComponents(1e6, 500e3, 50e3, 10e3, 1e-9, 4.7e-9, 68e-9, 0.0, kInf),
    };
    const double knob[] = {0.0, 0.37, 1.0};
    const double tau = 2.0 * M_PI;
    const cplx freqs[] = {
        {0.0, tau * 30.0}, {0.0, tau * 1000.0}, {0.0, tau * 18000.0}, {-150.0, 800.0},
        {4000.0, 2500.0},  {700.0, 0.0},        {-2e4, 5e4},          {0.0, 3e6},
    };
    for (const ToneStackComponents& c : sets) {
        for (double t : knob) {
            for (double m : knob) {
                for (double l : knob) {
                    const AnalogCoeffs a = c.analogCoeffs(t, m, l);
                    for (cplx s : freqs) {
                        const cplx expected = nodalResponse(c, t, m, l, s);
                        const double err =
                            std::abs(fromCoeffs(a, s) - expected) / std::abs(expected);
                        // Both sides are double precision. The nodal solve loses accuracy as
                        // the capacitor admittances |s| C outgrow the smallest conductance
                        // (1/RL, 1/R2); measured worst cases stay below 3e-15 up to 1e5 rad/s
                        // and 8e-13 at 3e6 rad/s, so the bound grows with |s| from 1e-14.
                        const double tol = 1e-14 * std::max(1.0, std::abs(s) / 1e4);
                        EXPECT_LT(err, tol) << "RL=" << c.RL << " t=" << t << " m=" << m
                                            << " l=" << l << " s=" << s;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace grunhald
