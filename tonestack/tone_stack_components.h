#pragma once

namespace grunhald {

// H(s) = (num1 s + num2 s^2 + num3 s^3) / (1 + den1 s + den2 s^2 + den3 s^3)
struct AnalogCoeffs {
    double num1 = 0.0;
    double num2 = 0.0;
    double num3 = 0.0;
    double den1 = 0.0;
    double den2 = 0.0;
    double den3 = 0.0;
};

// The passive bass/mid/treble network, driven through Rs and loaded by RL (which may be
// +infinity for an unloaded output). Ohms and farads.
struct ToneStackComponents {
    double R1 = 250000.0;  // treble pot, whole track
    double R2 = 1000000.0; // bass pot, variable resistance
    double R3 = 25000.0;   // mid pot, whole track
    double R4 = 56000.0;   // input to the C2/C3 junction
    double C1 = 2.5e-10;   // input to top of treble pot
    double C2 = 2e-8;      // R4 junction to bottom of treble pot
    double C3 = 2e-8;      // R4 junction to mid wiper
    double Rs = 1300.0;    // source resistance
    double RL = 1000000.0; // load

    // Pure function of the components and the pot positions t, m, l in [0, 1].
    AnalogCoeffs analogCoeffs(double treble, double mid, double bass) const;
};

} // namespace grunhald
