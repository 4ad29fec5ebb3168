// Times LV2 plugins on the guitar signal and on silence, in one process: a minimal lilv host
// (every control at its default, a URID map, empty atom sequences, 512-frame blocks as lv2bench
// uses) that runs the plugins in turn for several rounds and takes each one's thread CPU time.
// bench/peers.sh runs it on this plugin and the peers.
//   grunhald_peer_host [--rounds N] URI...
#include "bench/bench_cases.h"
#include "bench/guitar_signal.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frames per run call, and also the maximum block length announced to the plugins, so no run may
// exceed it.
constexpr std::uint32_t kBlock = 512;
// Size of one atom port's buffer, headers included. The sequence-size option and the room offered
// on output ports both come from it.
constexpr std::size_t kAtomBytes = 8192;

// Hands out URIDs in order of first request and returns the same number for a repeated URI.
// Plugins keep a pointer to it through the map feature, so it has to outlive every instance.
class UridMap {
  public:
    LV2_URID map(const char* uri) {
        const auto it = ids_.find(uri);
        if (it != ids_.end()) {
            return it->second;
        }
        // Counting starts at 1 because LV2 reserves 0 for "no URID": the first URI gets 0 + 1 = 1,
        // the second 2.
        const auto id = static_cast<LV2_URID>(ids_.size() + 1);
        ids_.emplace(uri, id);
        return id;
    }
    // LV2 calls a plain C function with an opaque handle; the handle is the UridMap that main puts
    // into LV2_URID_Map.
    static LV2_URID callback(LV2_URID_Map_Handle h, const char* uri) {
        return static_cast<UridMap*>(h)->map(uri);
    }

  private:
    std::map<std::string, LV2_URID> ids_;
};

// CPU time of the calling thread alone, so time spent preempted does not count, nor does work a
// plugin does on threads of its own.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// LV2 atoms must start on a 64-bit boundary, which a plain byte array would not guarantee.
struct AtomBuffer {
    alignas(8) unsigned char bytes[kAtomBytes];
    LV2_Atom_Sequence* seq() { return reinterpret_cast<LV2_Atom_Sequence*>(bytes); }
};

// One instance of one plugin with every port connected.
class Hosted {
  public:
    Hosted(LilvWorld* world, const LilvPlugin* plugin, UridMap& urids,
           const LV2_Feature* const* features)
        : urids_(urids) {
        const std::uint32_t n = lilv_plugin_get_num_ports(plugin);
        std::vector<float> mins(n), maxs(n), defaults(n);
        // lilv writes NaN where a port declares no value. Only the defaults are used below.
        lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
        // Sized before any port is connected: the plugin keeps pointers to these elements, so the
        // vector must not grow or move afterwards.
        controls_.assign(n, 0.0f);
        atoms_.resize(n);
        instance_ = lilv_plugin_instantiate(plugin, grunhald::bench::kSampleRate, features);
        if (instance_ == nullptr) {
            std::fprintf(stderr, "peer_host: cannot instantiate %s\n",
                         lilv_node_as_uri(lilv_plugin_get_uri(plugin)));
            std::exit(2);
        }
        LilvNode* audio = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
        LilvNode* control = lilv_new_uri(world, LILV_URI_CONTROL_PORT);
        LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
        LilvNode* input = lilv_new_uri(world, LILV_URI_INPUT_PORT);
        for (std::uint32_t i = 0; i < n; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool in = lilv_port_is_a(plugin, port, input);
            if (lilv_port_is_a(plugin, port, audio)) {
                (in ? audioIn_ : audioOut_).push_back(i);
            } else if (lilv_port_is_a(plugin, port, control)) {
                // A control without a declared default starts at 0. Output controls get a slot
                // here too, as the plugin needs somewhere to write.
                controls_[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin, port, atom)) {
                atoms_[i] = std::make_unique<AtomBuffer>();
                (in ? atomIn_ : atomOut_).push_back(i);
                // Bound once for the instance's lifetime; process() rewrites only the headers in
                // the buffer.
                lilv_instance_connect_port(instance_, i, atoms_[i]->bytes);
            } else {
                lilv_instance_connect_port(instance_, i, nullptr);
            }
        }
        lilv_node_free(audio);
        lilv_node_free(control);
        lilv_node_free(atom);
        lilv_node_free(input);
        // process() binds just the first audio port of each direction, so exactly one of each is
        // required.
        if (audioIn_.size() != 1 || audioOut_.size() != 1) {
            std::fprintf(stderr, "peer_host: only mono plugins\n");
            std::exit(2);
        }
        // Comes after the control and atom ports are bound; the audio ports follow in process(),
        // before each run.
        lilv_instance_activate(instance_);
    }

    // The destructor body runs before the members go, so the connected buffers still exist while
    // the plugin shuts down.
    ~Hosted() {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }

    // The whole of `in`, block by block, as a host cycle does it.
    void process(const std::vector<float>& in, std::vector<float>& out) {
        // The last block may be short: 1000 samples run as 512 and then 488. `out` must be at
        // least as long as `in`.
        for (std::size_t at = 0; at < in.size(); at += kBlock) {
            const auto count =
                static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, in.size() - at));
            for (std::uint32_t i : atomIn_) {
                LV2_Atom_Sequence* s = atoms_[i]->seq();
                s->atom.type = urids_.map(LV2_ATOM__Sequence);
                // An atom's size leaves out its own header, so a sequence holding no events is
                // just its body.
                s->atom.size = sizeof(LV2_Atom_Sequence_Body);
                s->body.unit = 0;
                s->body.pad = 0;
            }
            for (std::uint32_t i : atomOut_) {
                // An output port announces its capacity as a Chunk, here 8192 - 8 = 8184 bytes.
                // The plugin overwrites this header with its result, so it is restored before each
                // run.
                LV2_Atom_Sequence* s = atoms_[i]->seq();
                s->atom.type = urids_.map(LV2_ATOM__Chunk);
                s->atom.size = kAtomBytes - sizeof(LV2_Atom);
            }
            // Audio pointers advance with every block, hence the rebinding. The cast only
            // satisfies the C signature; a plugin may not write to an input port.
            lilv_instance_connect_port(instance_, audioIn_[0], const_cast<float*>(in.data() + at));
            lilv_instance_connect_port(instance_, audioOut_[0], out.data() + at);
            lilv_instance_run(instance_, count);
        }
    }

  private:
    UridMap& urids_;
    LilvInstance* instance_ = nullptr;
    std::vector<float> controls_;
    std::vector<std::unique_ptr<AtomBuffer>> atoms_;
    std::vector<std::uint32_t> audioIn_, audioOut_, atomIn_, atomOut_;
};

// Takes a copy to sort, leaving the caller's round order intact. Seven values give v[3], four give
// the mean of v[1] and v[2]. The input must not be empty, which main ensures with at least one
// round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<std::string> uris;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which max raises to 1 round.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            uris.emplace_back(argv[i]);
        }
    }
    if (uris.empty()) {
        std::fprintf(stderr, "usage: grunhald_peer_host [--rounds N] URI...\n");
        return 2;
    }

    // The map, option values and feature structs are handed over by pointer, so they are declared
    // before `hosted` and outlive the instances on early returns too.
    UridMap urids;
    LV2_URID_Map map{&urids, UridMap::callback};
    const std::int32_t sequenceSize = static_cast<std::int32_t>(kAtomBytes);
    const std::int32_t blockLength = static_cast<std::int32_t>(kBlock);
    const LV2_URID intType = urids.map(LV2_ATOM__Int);
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(std::int32_t),
         intType, &sequenceSize},
        {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t),
         intType, &blockLength},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    const LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature optionsFeature{LV2_OPTIONS__options,
                                     const_cast<LV2_Options_Option*>(options)};
    const LV2_Feature* features[] = {&mapFeature, &optionsFeature, nullptr};

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    const LilvPlugins* all = lilv_world_get_all_plugins(world);
    std::vector<std::unique_ptr<Hosted>> hosted;
    for (const std::string& uri : uris) {
        LilvNode* node = lilv_new_uri(world, uri.c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(all, node);
        lilv_node_free(node);
        if (plugin == nullptr) {
            std::fprintf(stderr, "peer_host: %s not found (LV2_PATH?)\n", uri.c_str());
            return 2;
        }
        // Same order as `uris`, so index p means the same plugin in both.
        hosted.push_back(std::make_unique<Hosted>(world, plugin, urids, features));
    }

    const std::vector<float> guitar = grunhald::bench::guitarSignal(grunhald::bench::kSampleRate);
    const std::vector<float> silence(guitar.size(), 0.0f);
    std::vector<float> out(guitar.size());
    const char* inputs[] = {"guitar", "silence"};
    // ns per sample, [input][plugin][round]
    std::vector<std::vector<std::vector<double>>> ns(2,
                                                     std::vector<std::vector<double>>(uris.size()));
    // Untimed, so that first-run costs such as cold caches stay out of round one. Instances are
    // never reset between passes, so each silence pass starts from the state its guitar pass left.
    for (auto& h : hosted) { // warm-up
        h->process(guitar, out);
    }
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const std::vector<float>& in = k == 0 ? guitar : silence;
            // Taking turns within a round spreads slow drift, such as clock-speed changes, over
            // all plugins.
            for (std::size_t p = 0; p < hosted.size(); ++p) {
                const double t0 = threadSeconds();
                hosted[p]->process(in, out);
                ns[k][p].push_back((threadSeconds() - t0) * 1e9 / static_cast<double>(in.size()));
            }
        }
    }

    std::printf("in-process host: block %u, thread CPU time, median of %d rounds, ns/sample\n",
                kBlock, rounds);
    std::printf("%-64s %9s %9s\n", "plugin", inputs[0], inputs[1]);
    for (std::size_t p = 0; p < uris.size(); ++p) {
        std::printf("%-64s %9.2f %9.2f\n", uris[p].c_str(), median(ns[0][p]), median(ns[1][p]));
    }
    if (uris.size() > 1) {
        for (int k = 0; k < 2; ++k) {
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) {
                double others = 0.0;
                for (std::size_t p = 1; p < uris.size(); ++p) {
                    others += ns[k][p][static_cast<std::size_t>(r)];
                }
                // Compared within one round, then the median over rounds: 20 ns against 30 + 50 ns
                // gives 0.25.
                ratios.push_back(ns[k][0][static_cast<std::size_t>(r)] / others);
            }
            std::printf("first / sum of the others, %-8s %.2f\n", inputs[k], median(ratios));
        }
    }
    // Instances must go before the world they came from; left to scope exit, they would be
    // destroyed after it.
    hosted.clear();
    lilv_world_free(world);
    return 0;
}
