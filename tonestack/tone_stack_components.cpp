/*
 * Turns the network's component values and three pot positions into the coefficients of a
 * third-order analog transfer function. Each pot becomes one or two resistances, the capacitor
 * products are summed by power of s into N1 to N3 and D0 to D3, and dividing by D0 gives the form
 * AnalogCoeffs expects. The result is a snapshot with nothing cached, so it has to be computed
 * again after a pot or component changes.
 */
#include "tonestack/tone_stack_components.h"

#include <cfloat>
#include <cmath>

namespace grunhald {

// Positions are not clamped: a value outside 0 to 1 makes a resistance negative. They also act
// linearly, so bass = 0.5 gives L = 500000 with the default R2; any taper must already be in the
// arguments.
AnalogCoeffs ToneStackComponents::analogCoeffs(double treble, double mid, double bass) const {
    // Pot sections; the complements first so that t = 1 or m = 1 gives exactly 0.
    const double T1 = treble * R1;
    const double T2 = (1.0 - treble) * R1;
    const double L = bass * R2;
    const double M1 = mid * R3;
    const double M2 = (1.0 - mid) * R3;
    // Load conductance. An infinite RL gives exactly 0, which removes every G term below.
    const double G = std::fabs(RL) > DBL_MAX ? 0.0 : 1.0 / RL;

    const double C12 = C1 * C2;
    const double C13 = C1 * C3;
    const double C23 = C2 * C3;
    const double C123 = C12 * C3;
    const double ground = T1 + L + M1 + M2; // the output's DC path to ground

    // With the defaults and treble = bass = 0.5, ground is 125000 + 500000 + 25000 = 650000, so D0
    // = 1.65.
    const double D0 = 1.0 + G * ground;

    const double N1 = C1 * ground + C2 * (L + M1 + M2) + C3 * M1;

    // Every s^2 term pairs two capacitors with two resistances, giving seconds squared; a G factor
    // must bring one more resistance.
    const double N2 =
        C12 * (T1 * L + T1 * M1 + T1 * M2 + T1 * R4 + T2 * L + T2 * M1 + T2 * M2 + L * R4 +
               M1 * R4 + M2 * R4) +
        C13 * (T1 * M1 + T1 * R4 + T2 * M1 + L * M1 + L * R4 + M1 * M2 + M1 * R4 + M2 * R4) +
        C23 * (L * M1 + M1 * M2);

    // Each product holds L or M2, so bass = 0 with mid = 1 makes N3 exactly 0. D3 vanishes there
    // too, so callers must not divide by den3.
    const double N3 = C123 * (T1 * L * M1 + T1 * L * R4 + T1 * M1 * M2 + T1 * M2 * R4 +
                              T2 * L * M1 + T2 * M1 * M2 + L * M1 * R4 + M1 * M2 * R4);

    // The two Rs terms add up to Rs * (C1 + C2 + C3) * D0, so source resistance adds a fixed
    // 5.2325e-5 s to den1 with the defaults.
    const double D1 =
        C1 * (T1 + T2 + L + M1 + M2) + C2 * (L + M1 + M2 + R4) + C3 * (M1 + R4) +
        G * (C1 * (T1 * T2 + T2 * L + T2 * M1 + T2 * M2) +
             C2 * (T1 * L + T1 * M1 + T1 * M2 + T1 * R4 + L * R4 + M1 * R4 + M2 * R4) +
             C3 * (T1 * M1 + T1 * R4 + L * M1 + L * R4 + M1 * M2 + M1 * R4 + M2 * R4)) +
        Rs * (C1 + C2 + C3) + Rs * G * (C1 + C2 + C3) * ground;

    const double D2 = C12 * (T1 * L + T1 * M1 + T1 * M2 + T1 * R4 + T2 * L + T2 * M1 + T2 * M2 +
                             T2 * R4 + L * R4 + M1 * R4 + M2 * R4) +
                      C13 * (T1 * M1 + T1 * R4 + T2 * M1 + T2 * R4 + L * M1 + L * R4 + M1 * M2 +
                             M1 * R4 + M2 * R4) +
                      C23 * (L * M1 + L * R4 + M1 * M2 + M2 * R4) +
                      G * (C12 * (T1 * T2 * L + T1 * T2 * M1 + T1 * T2 * M2 + T1 * T2 * R4 +
                                  T2 * L * R4 + T2 * M1 * R4 + T2 * M2 * R4) +
                           C13 * (T1 * T2 * M1 + T1 * T2 * R4 + T2 * L * M1 + T2 * L * R4 +
                                  T2 * M1 * M2 + T2 * M1 * R4 + T2 * M2 * R4) +
                           C23 * (T1 * L * M1 + T1 * L * R4 + T1 * M1 * M2 + T1 * M2 * R4 +
                                  L * M1 * R4 + M1 * M2 * R4)) +
                      Rs * (C12 * (T1 + T2 + R4) + C13 * (T1 + T2 + L + M2 + R4) + C23 * (L + M2)) +
                      Rs * G *
                          (C12 * (T1 * T2 + T1 * L + T1 * M1 + T1 * M2 + T1 * R4 + T2 * L +
                                  T2 * M1 + T2 * M2 + L * R4 + M1 * R4 + M2 * R4) +
                           C13 * (T1 * T2 + T1 * M1 + T1 * R4 + T2 * L + T2 * M1 + T2 * M2 +
                                  L * M1 + L * R4 + M1 * M2 + M1 * R4 + M2 * R4) +
                           C23 * (T1 * L + T1 * M2 + L * M1 + M1 * M2));

    // The first group is N3's sum plus T2 * L * R4 and T2 * M2 * R4. At treble = 1, with Rs = 0
    // and no load, D3 therefore equals N3 and the high-frequency gain is 1 unless both are 0.
    const double D3 =
        C123 * ((T1 * L * M1 + T1 * L * R4 + T1 * M1 * M2 + T1 * M2 * R4 + T2 * L * M1 +
                 T2 * L * R4 + T2 * M1 * M2 + T2 * M2 * R4 + L * M1 * R4 + M1 * M2 * R4) +
                G * (T1 * T2 * L * M1 + T1 * T2 * L * R4 + T1 * T2 * M1 * M2 + T1 * T2 * M2 * R4 +
                     T2 * L * M1 * R4 + T2 * M1 * M2 * R4) +
                Rs * (T1 * L + T1 * M2 + T2 * L + T2 * M2 + L * R4 + M2 * R4) +
                Rs * G *
                    (T1 * T2 * L + T1 * T2 * M2 + T1 * L * M1 + T1 * L * R4 + T1 * M1 * M2 +
                     T1 * M2 * R4 + T2 * L * M1 + T2 * M1 * M2 + L * M1 * R4 + M1 * M2 * R4));

    // Numerator and denominator are both scaled, which leaves H(s) unchanged while making the
    // denominator's constant term 1.
    AnalogCoeffs a;
    a.num1 = N1 / D0;
    a.num2 = N2 / D0;
    a.num3 = N3 / D0;
    a.den1 = D1 / D0;
    a.den2 = D2 / D0;
    a.den3 = D3 / D0;
    return a;
}

} // namespace grunhald
