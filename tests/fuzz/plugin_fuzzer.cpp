// libFuzzer harness: drives the plugin's C entry points with call sequences decoded from the
// fuzz input, the way a careless or hostile host might.
//
// Input format (little-endian; a read past the end yields zero bytes, so every input decodes):
// a sequence of operations, each an opcode byte (taken modulo 10) and its arguments.
//
//   0 instantiate  u8 sel; sel < 200: rate = kRates[sel % 9], else u32 v: rate = 8000 +
//                  376000 * v / (2^32 - 1). Cleans up the previous instance first.
//   1 connect      u8 sel; port = sel & 0x80 ? u32 : sel % 13 (ports from 12 on get a canary
//                  float the plugin must never write, or null); u8 mode % 3: 0 null,
//                  1 bind, 2 bind shared (audio ports: input and output share one buffer;
//                  control ports: a fresh allocation, the old one freed)
//   2 set control  u8 slot % 10; u8 kind % 4: 0 u32 raw bit pattern; 1 u8 index into
//                  kSpecials; 2 u8 t: minimum + t / 255 * (maximum - minimum);
//                  3 i16 s: s * 16 (mostly out of range)
//   3 activate
//   4 deactivate
//   5 run          u8 sel; n = sel < 192 ? sel % 65 : u16 % 8193; u8 fill % 5:
//                  0 silence; 1 sine: u8 amp (amplitude amp / 32), u8 period (period + 2);
//                  2 raw: one u32 bit pattern per sample; 3 sine as 1, then u8 count % 4
//                  times: u16 position, u8 index into kSpecials; 4 subnormals: u8 per sample
//   6 cleanup      (of the current instance, or of a null handle when there is none)
//   7 fp mode      u8 bits: bit 0 FTZ, bit 1 DAZ of the caller's MXCSR (round to nearest and
//                  all exceptions masked stay as they are)
//   8 extension    u8 index % 8 into a list of URIs; the answer must be null
//   9 descriptor   u32 index; lv2_descriptor must answer null for all but 0
// Runs are skipped (still decoded) once an input has processed kSampleBudget samples.
//
// Buffers are allocated with the exact size the plugin may use (audio: the block length, a
// fresh allocation for every run; controls: one float each), so AddressSanitizer reports any
// access outside them, and a pointer kept past a reconnect is a use after free.
//
// Checked on every call: the caller's MXCSR control bits come back unchanged (run restores the
// whole register). After every run with both audio ports bound: the input is unchanged (unless
// in place), the control values are unchanged, and every output sample is finite and within
// kOutputBound. A run that must return early leaves the output buffer untouched.

#include "plugin/control_table.h"
#include "plugin/ports.h"

#include <lv2/core/lv2.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using grunhald::kControlCount;
using grunhald::kFirstControlPort;
using grunhald::kParamTable;

// |output| <= 2 * L1 * outputTrim * maximum level = 2 * 6.94 * 0.661 * 3.98 = 36.5: the drive
// shaper's output is below normalization * pi/2 <= 2 (normalization <= 1/atan(1) for gains
// 0..1), the voicing chain's impulse response has an L1 norm of at most 6.94 (measured on a
// log grid of 121 rates from 8 kHz to 384 kHz, largest near 297 kHz), outputTrim is 0.661 and
// the level at most +12 dB. Whatever enters the drive, nothing after it can exceed this. The
// margin to 40 covers rates between the grid points.
constexpr float kOutputBound = 40.0f;

constexpr double kRates[] = {8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000, 384000};

float bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

const float kSpecials[] = {
    bits(0x7fc00000u), // quiet NaN
    bits(0xffc00000u), // negative quiet NaN
    bits(0x7fc12345u), // NaN with a payload
    bits(0x7f800001u), // signalling NaN
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    bits(0x007fffffu), // largest subnormal
    0.0f,
    -0.0f,
    1e30f,
    -1e30f,
    1e19f, // squares to about FLT_MAX / 3.4
    1e-30f,
};
constexpr std::size_t kSpecialCount = sizeof(kSpecials) / sizeof(kSpecials[0]);

const char* const kUris[] = {
    LV2_CORE_URI,
    LV2_CORE_URI "#hardRTCapable",
    "http://lv2plug.in/ns/ext/state#interface",
    "http://lv2plug.in/ns/ext/worker#interface",
    "http://lv2plug.in/ns/ext/options#interface",
    "http://lv2plug.in/ns/ext/urid#map",
    "",
    "\xff\xfe not a uri",
};

constexpr std::uint32_t kStatusFlags = 0x3fu; // MXCSR exception flags: sticky, not control
constexpr std::uint32_t kDefaultCsr = 0x1f80u;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "plugin_fuzzer: %s\n", what);
    std::abort();
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;

    bool empty() const { return n == 0; }
    std::uint8_t u8() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
};

// Calls one entry point and checks that the caller's floating-point control bits survive it.
template <typename F> void guarded(F&& call, bool wholeRegister = false) {
    const std::uint32_t before = _mm_getcsr();
    call();
    const std::uint32_t after = _mm_getcsr();
    const std::uint32_t mask = wholeRegister ? ~0u : ~kStatusFlags;
    if ((before & mask) != (after & mask)) {
        std::fprintf(stderr, "MXCSR %08x -> %08x\n", before, after);
        fail("an entry point changed the caller's floating-point control register");
    }
}

class Session {
  public:
    Session() : desc_(lv2_descriptor(0)) {
        if (desc_ == nullptr) {
            fail("lv2_descriptor(0) is null");
        }
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            value_[r] = kParamTable[r].defaultValue;
        }
    }

    ~Session() {
        if (handle_ != nullptr) {
            guarded([&] { desc_->cleanup(handle_); });
        }
        for (float*& c : control_) {
            delete c;
        }
        delete canary_;
        freeAudio();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void step(Reader& in) {
        switch (in.u8() % 10) {
        case 0:
            instantiate(in);
            break;
        case 1:
            connect(in);
            break;
        case 2:
            setControl(in);
            break;
        case 3:
            if (handle_ != nullptr) {
                guarded([&] { desc_->activate(handle_); });
            }
            break;
        case 4:
            if (handle_ != nullptr) {
                guarded([&] { desc_->deactivate(handle_); });
            }
            break;
        case 5:
            run(in);
            break;
        case 6:
            guarded([&] { desc_->cleanup(handle_); });
            handle_ = nullptr;
            break;
        case 7: {
            const std::uint8_t b = in.u8();
            _mm_setcsr(kDefaultCsr | ((b & 1u) ? 0x8000u : 0u) | ((b & 2u) ? 0x40u : 0u));
            break;
        }
        case 8: {
            const char* uri = kUris[in.u8() % 8];
            const void* ext = nullptr;
            guarded([&] { ext = desc_->extension_data(uri); });
            if (ext != nullptr) {
                fail("extension_data answered non-null");
            }
            break;
        }
        default: {
            const std::uint32_t index = in.u32();
            const LV2_Descriptor* d = lv2_descriptor(index);
            if (index == 0 ? d != desc_ : d != nullptr) {
                fail("lv2_descriptor answered wrongly for an index");
            }
            break;
        }
        }
    }

  private:
    void instantiate(Reader& in) {
        const std::uint8_t sel = in.u8();
        const double rate =
            sel < 200 ? kRates[sel % 9] : 8000.0 + 376000.0 * (in.u32() / 4294967295.0);
        if (handle_ != nullptr) {
            guarded([&] { desc_->cleanup(handle_); });
        }
        guarded([&] { handle_ = desc_->instantiate(desc_, rate, "/nonexistent/", nullptr); });
        if (handle_ == nullptr) {
            fail("instantiate returned null");
        }
        inBound_ = outBound_ = inPlace_ = false;
    }

    void connect(Reader& in) {
        const std::uint8_t sel = in.u8();
        const std::uint32_t port = (sel & 0x80u) ? in.u32() : sel % 13u;
        const std::uint8_t mode = in.u8() % 3;
        if (handle_ == nullptr) {
            return;
        }
        void* data = nullptr;
        if (port == grunhald::kPortInput || port == grunhald::kPortOutput) {
            // The pointer handed over now is replaced before the next run; any buffer will do.
            ensureAudio(1);
            const bool isInput = port == grunhald::kPortInput;
            bool& bound = isInput ? inBound_ : outBound_;
            bound = mode != 0;
            inPlace_ = mode == 2 && inBound_ && outBound_;
            if (bound) {
                data = isInput || inPlace_ ? static_cast<void*>(audioIn_) : audioOut_;
            }
        } else if (port < grunhald::kPortCount) {
            const std::uint32_t r = port - kFirstControlPort;
            if (mode == 0) {
                delete control_[r];
                control_[r] = nullptr;
            } else if (mode == 2 || control_[r] == nullptr) {
                delete control_[r];
                control_[r] = new float(value_[r]);
            }
            data = control_[r];
        } else {
            // Not a port: the plugin must neither keep nor touch this.
            if (canary_ == nullptr) {
                canary_ = new float(kCanary);
            }
            data = mode == 0 ? nullptr : canary_;
        }
        guarded([&] { desc_->connect_port(handle_, port, data); });
    }

    void setControl(Reader& in) {
        const std::uint32_t r = in.u8() % kControlCount;
        float v = 0.0f;
        switch (in.u8() % 4) {
        case 0:
            v = bits(in.u32());
            break;
        case 1:
            v = kSpecials[in.u8() % kSpecialCount];
            break;
        case 2: {
            const float t = static_cast<float>(in.u8()) / 255.0f;
            v = kParamTable[r].minimum + t * (kParamTable[r].maximum - kParamTable[r].minimum);
            break;
        }
        default:
            v = static_cast<float>(static_cast<std::int16_t>(in.u16())) * 16.0f;
            break;
        }
        value_[r] = v;
        if (control_[r] != nullptr) {
            *control_[r] = v;
        }
    }

    void run(Reader& in) {
        const std::uint8_t sel = in.u8();
        const std::uint32_t n = sel < 192 ? sel % 65u : in.u16() % 8193u;
        // New exact-size buffers for every block: the ports that are bound move to them.
        freeAudio();
        audioIn_ = new float[n];
        audioOut_ = inPlace_ ? audioIn_ : new float[n];
        audioSize_ = n;
        fillKind_ = in.u8() % 5;
        fillWith(in, audioIn_, n);
        if (!inPlace_) {
            for (std::uint32_t i = 0; i < n; ++i) {
                audioOut_[i] = kCanary;
            }
        }
        if (handle_ == nullptr || n > sampleBudget_) {
            return;
        }
        sampleBudget_ -= n;
        if (inBound_) {
            guarded([&] { desc_->connect_port(handle_, grunhald::kPortInput, audioIn_); });
        }
        if (outBound_) {
            guarded([&] { desc_->connect_port(handle_, grunhald::kPortOutput, audioOut_); });
        }
        float* before = new float[n];
        std::memcpy(before, audioIn_, sizeof(float) * n);
        float controlsBefore[kControlCount];
        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            controlsBefore[r] = control_[r] != nullptr ? *control_[r] : 0.0f;
        }

        guarded([&] { desc_->run(handle_, n); }, true);

        for (std::uint32_t r = 0; r < kControlCount; ++r) {
            if (control_[r] != nullptr &&
                std::memcmp(&controlsBefore[r], control_[r], sizeof(float)) != 0) {
                fail("run wrote to a control port");
            }
        }
        if (canary_ != nullptr && std::memcmp(canary_, &kCanary, sizeof(float)) != 0) {
            fail("the plugin wrote through a pointer given for a port it does not have");
        }
        if (inBound_ && outBound_) {
            if (!inPlace_ && std::memcmp(before, audioIn_, sizeof(float) * n) != 0) {
                fail("run wrote to its input buffer");
            }
            for (std::uint32_t i = 0; i < n; ++i) {
                if (!std::isfinite(audioOut_[i])) {
                    fail("non-finite output sample");
                }
                if (std::fabs(audioOut_[i]) > kOutputBound) {
                    fail("output sample beyond the bound of the drive and the linear stages");
                }
            }
        } else if (!inPlace_) {
            for (std::uint32_t i = 0; i < n; ++i) {
                if (std::memcmp(&audioOut_[i], &kCanary, sizeof(float)) != 0) {
                    fail("run with an unbound audio port wrote output");
                }
            }
        }
        delete[] before;
    }

    void fillWith(Reader& in, float* x, std::uint32_t n) {
        switch (fillKind_) {
        case 0:
            for (std::uint32_t i = 0; i < n; ++i) {
                x[i] = 0.0f;
            }
            break;
        case 1:
        case 3: {
            const float amp = static_cast<float>(in.u8()) / 32.0f;
            const float period = static_cast<float>(in.u8()) + 2.0f;
            for (std::uint32_t i = 0; i < n; ++i) {
                x[i] = amp * std::sin(6.2831853f * static_cast<float>(i) / period);
            }
            if (fillKind_ == 3) {
                const unsigned count = in.u8() % 4;
                for (unsigned k = 0; k < count && n > 0; ++k) {
                    const std::uint32_t pos = in.u16() % n;
                    x[pos] = kSpecials[in.u8() % kSpecialCount];
                }
            }
            break;
        }
        case 2:
            for (std::uint32_t i = 0; i < n; ++i) {
                x[i] = bits(in.u32());
            }
            break;
        default:
            // Subnormal patterns of both signs.
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t b = in.u8();
                x[i] = bits((b << 15) | ((b & 1u) ? 0x80000000u : 0u));
            }
            break;
        }
    }

    void ensureAudio(std::uint32_t n) {
        if (audioIn_ == nullptr || audioSize_ < n) {
            freeAudio();
            audioIn_ = new float[n]();
            audioOut_ = new float[n]();
            audioSize_ = n;
        }
    }

    void freeAudio() {
        if (audioOut_ != audioIn_) {
            delete[] audioOut_;
        }
        delete[] audioIn_;
        audioIn_ = audioOut_ = nullptr;
        audioSize_ = 0;
    }

    static constexpr float kCanary = 12345.678f;
    // Samples processed per input at most, so that an input runs in milliseconds; runs beyond
    // it are decoded and skipped.
    static constexpr std::uint32_t kSampleBudget = 1u << 16;

    const LV2_Descriptor* desc_;
    LV2_Handle handle_ = nullptr;
    float value_[kControlCount];
    float* control_[kControlCount] = {};
    float* canary_ = nullptr;
    float* audioIn_ = nullptr;
    float* audioOut_ = nullptr;
    std::uint32_t audioSize_ = 0;
    std::uint32_t sampleBudget_ = kSampleBudget;
    unsigned fillKind_ = 0;
    bool inBound_ = false;
    bool outBound_ = false;
    bool inPlace_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    _mm_setcsr(kDefaultCsr);
    {
        Session s;
        Reader in{data, size};
        while (!in.empty()) {
            s.step(in);
        }
    }
    _mm_setcsr(kDefaultCsr);
    return 0;
}
