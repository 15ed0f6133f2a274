// Runs one operation for callgrind to count. Everything before it (the
// device set-up and a warm-up run that loads the time zone, binds the library
// symbols and starts the output stream) runs outside measured_region, which
// scripts/measure/callgrind.sh names in --toggle-collect so that only the operation
// itself is counted.
//
//   round_probe round N       one polling round with N alarm texts (0-15)
//   round_probe get_value K   one Get_Value for key K on fresh data
//   round_probe keys          the value keys, in register-map order
//   round_probe sizes         sizeof the device object and of its record
//   round_probe soak N        resident memory after 10^3, 10^4, ... and N
//                             rounds with 15 alarm texts, on stderr
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/polling_round.h"

namespace {

struct Probe {
    QuietVarnok quiet;
    RoundReplies replies;
    std::string key;
    float value = 0.0F;
};

void one_round(Probe& p) { poll_round(p.quiet.device, p.replies); }
void one_lookup(Probe& p) { p.value = p.quiet.device.Get_Value(0, p.key); }

std::string resident_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
    }
    return "?";
}

int soak(unsigned long rounds) {
    QuietVarnok quiet;
    const RoundReplies replies(mixed_alarm_texts(kAlarmSlots));
    unsigned long next_report = 1000;
    for (unsigned long done = 1; done <= rounds; ++done) {
        poll_round(quiet.device, replies);
        if (done == next_report || done == rounds) {
            next_report *= 10;
            std::fprintf(stderr, "after %lu rounds: VmRSS%s\n", done, resident_memory().c_str());
        }
    }
    return 0;
}

}  // namespace

extern "C" [[gnu::noinline]] void measured_region(void (*operation)(Probe&), Probe& probe) {
    operation(probe);
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sizes") {
        std::printf("sizeof(Varnok) %zu\nsizeof(Varnok_Data_t) %zu\n", sizeof(Varnok),
                    sizeof(Varnok_Data_t));
        return 0;
    }
    if (mode == "keys") {
        for (const RegisterField& f : kRegisterMap) {
            if (!f.key.empty()) std::printf("%.*s\n", static_cast<int>(f.key.size()), f.key.data());
        }
        return 0;
    }
    if (mode == "soak" && argc == 3) return soak(std::strtoul(argv[2], nullptr, 10));
    if (argc != 3 || (mode != "round" && mode != "get_value")) {
        std::fprintf(stderr,
                     "usage: round_probe round N | get_value KEY | keys | sizes | soak N\n");
        return 2;
    }
    const bool round = mode == "round";
    const std::size_t alarms = round ? std::strtoul(argv[2], nullptr, 10) : 0;
    Probe probe{{}, RoundReplies(mixed_alarm_texts(alarms)), round ? "" : argv[2], 0.0F};
    const auto operation = round ? one_round : one_lookup;
    // Data for the lookup, then one unmeasured run that binds every symbol
    // the operation calls.
    one_round(probe);
    operation(probe);
    measured_region(operation, probe);
    return 0;
}
