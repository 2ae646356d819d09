// Throughput of parsing and printing, ours over cJSON's, on a discovery
// reply (~1.5 KB) and configuration-like documents of 64 KB and 1 MB.
//
//   json_bench                      prints "<name>: <ratio>x" lines
//   json_bench --only ours|cjson N [discovery|64k|1m]
//                                   parses one document (64 KB by default)
//                                   N times with one library, for profiles
//                                   and instruction counts
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "common/memory.h"
#include "json/json.h"

namespace {

// Deterministic pseudo-random numbers for the generated documents.
class Lcg {
  public:
    // The state wraps mod 2^32 through unsigned overflow; the low 8 bits are dropped because the
    // low bits of a power-of-two-modulus LCG repeat with short periods, which leaves values in [0,
    // 2^24).
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    // Reduces by modulo; n must not be zero.
    uint32_t Below(uint32_t n) { return Next() % n; }

  private:
    // The fixed seed makes every ConfigDocument call with the same target produce the same text.
    uint32_t state_ = 12345;
};

// Appends formatted text to out.
__attribute__((format(printf, 2, 3))) void Append(std::string &out, const char *format, ...) {
    // Output longer than 127 characters is cut off: vsnprintf returns the full length, and the min
    // caps it, so n = 200 appends 127.
    char buffer[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // When n is zero or negative (empty output or an error), nothing is appended.
    if (n > 0)
        out.append(buffer, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
}

std::string DiscoveryReply() {
    return R"({"Header":{"Uri":"/Update/Discovery","Method":"POST","Code":0,"Describe":"OK",)"
           R"("SendType":"Broadcast","Connection":"close"},"Data":{"DeviceName":"IPCamera-3F2A",)"
           R"("DeviceType":"IPC","Model":"T31-4MP-IR","SerialNumber":"4MP0123456789ABC",)"
           R"("CustomSerialNumber":"CUST-000042","Mac":"02:1A:2B:3C:4D:5E","WifiMac":"02:1A:2B:3C:4D:5F",)"
           R"("Uuid":"5f3c2a10-8e7b-4d21-9a6f-0c1b2d3e4f50","Ipv4":"192.0.2.10","Mask":"255.255.255.0",)"
           R"("Gateway":"192.0.2.1","Dns1":"192.0.2.53","Dns2":"198.51.100.53","Dhcp":false,)"
           R"("WifiIpv4":"198.51.100.20","WifiMask":"255.255.255.0","WifiDhcp":true,"HttpPort":80,)"
           R"("HttpsPort":443,"RtspPort":554,"OnvifPort":8080,"UpdatePort":10008,"OnvifDiscovery":1,)"
           R"("Updating":0,"Progress":0,"PartProgress":0,"Partial":0,"Status":0,"Uptime":864213,)"
           R"("Versions":{"Software":"V2.4.17.231120","Hardware":"HW-T31-A2","Kernel":"3.10.14",)"
           R"("Uboot":"2013.07-T31","Web":"W1.9.3","Onvif":"O2.1.0","Media":"M5.3.8","Core":"C3.0.11",)"
           R"("Build":"2023-11-20 14:31:07"},"Capability":{"Ptz":false,"Audio":true,"Wifi":true,)"
           R"("Sd":true,"Channels":[{"Id":0,"Width":2560,"Height":1440,"Fps":25,"Codec":"H265"},)"
           R"({"Id":1,"Width":640,"Height":360,"Fps":15,"Codec":"H264"}]},"Location":{"Latitude":48.137154,)"
           R"("Longitude":11.576124,"TimeZone":"UTC+01:00","Ntp":"pool.ntp.example"},"Vendor":"Example Vision",)"
           R"("Region":"EU","Language":"en","Factory":{"Board":20,"Sensor":"SC4336","Lens":"2.8mm"}}})";
}

// A configuration file of the camera's services: sections of settings
// with strings, integers, flags, a few fractions and small arrays.
std::string ConfigDocument(size_t target) {
    static const char *const kWords[] = {"Enable",  "Port",     "Mode",      "Level",    "Name",
                                         "Path",    "Width",    "Height",    "Bitrate",  "Gop",
                                         "Profile", "Interval", "Timeout",   "Address",  "User",
                                         "Channel", "Quality",  "Threshold", "Schedule", "Region"};
    Lcg rng;
    std::string doc = "{";
    // The size is checked only between sections, so the document overshoots target by up to one
    // section.
    for (int section = 0; doc.size() < target; ++section) {
        Append(doc, "%s\"Section%d\":{", section ? "," : "", section);
        // Each section gets 8 to 17 keys.
        int keys = 8 + static_cast<int>(rng.Below(10));
        for (int k = 0; k < keys; ++k) {
            // The key index suffix keeps keys unique within a section even when the same word is
            // drawn twice.
            Append(doc, "%s\"%s%d\":", k ? "," : "", kWords[rng.Below(20)], k);
            // Seven value kinds with equal odds: integer, flag, fraction, array of 2 to 7 numbers,
            // schedule object, path string, and other string.
            switch (rng.Below(7)) {
                case 0:
                    Append(doc, "%u", rng.Below(100000));
                    break;
                case 1:
                    doc += rng.Below(2) ? "true" : "false";
                    break;
                case 2: {
                    unsigned whole = rng.Below(1000);
                    // The fraction part is not zero-padded, so 12 and 5 print as "12.5".
                    Append(doc, "%u.%u", whole, rng.Below(100));
                    break;
                }
                case 3: {
                    int n = 2 + static_cast<int>(rng.Below(6));
                    for (int i = 0; i < n; ++i) Append(doc, "%s%u", i ? "," : "[", rng.Below(5000));
                    doc += "]";
                    break;
                }
                case 4: {
                    unsigned start = rng.Below(24);
                    Append(doc, "{\"Start\":\"%u:00\",\"Stop\":\"%u:30\",\"Days\":[1,2,3,4,5]}",
                           start, rng.Below(24));
                    break;
                }
                case 5:
                    Append(doc, "\"/usr/etc/cfgfiles/item_%u.json\"", rng.Below(100000));
                    break;
                default:
                    Append(doc, "\"value-%u\"", rng.Next());
                    break;
            }
        }
        doc += "}";
    }
    doc += "}";
    return doc;
}

// The thread's own processor time: on a shared machine, time spent
// waiting for the processor is not the library's.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Time per run of op over one round of at least roundSeconds.
double RoundNanos(const std::function<void()> &op, double roundSeconds) {
    // Runs op at least once and until roundSeconds of CPU time have passed, then returns
    // nanoseconds per run: 0.01 s over 400 runs gives 25,000 ns.
    long runs = 0;
    double start = CpuSeconds();
    double elapsed = 0;
    do {
        op();
        ++runs;
        elapsed = CpuSeconds() - start;
    } while (elapsed < roundSeconds);
    return elapsed * 1e9 / static_cast<double>(runs);
}

// Theirs over ours: the best round of each, the rounds alternating so
// that both meet the same load on a shared machine.
double Ratio(const std::function<void()> &ours, const std::function<void()> &theirs) {
    constexpr int kRounds = 21;
    constexpr double kRoundSeconds = 0.01;
    // One untimed call of each first, so the first round does not pay for warming up.
    ours();
    theirs();
    double bestOurs = 1e300, bestTheirs = 1e300;
    // 21 rounds of at least 10 ms per side, about 0.42 s or more for each Ratio.
    for (int round = 0; round < kRounds; ++round) {
        bestOurs = std::min(bestOurs, RoundNanos(ours, kRoundSeconds));
        bestTheirs = std::min(bestTheirs, RoundNanos(theirs, kRoundSeconds));
    }
    // Above 1 means ours is faster.
    return bestTheirs / bestOurs;
}

// Ends the whole process with status 1 on any parse failure.
void Fail(const char *what) {
    std::fprintf(stderr, "json_bench: %s\n", what);
    std::exit(1);
}

void ParseOurs(const std::string &text) {
    CommonJson *tree = Common_cJSON_Parse(text.c_str(), nullptr, nullptr);
    if (!tree) Fail("our parse failed");
    Common_cJSON_Delete(tree);
}

void ParseTheirs(const std::string &text) {
    cJSON *tree = cJSON_Parse(text.c_str());
    if (!tree) Fail("cJSON parse failed");
    cJSON_Delete(tree);
}

void Compare(const char *label, const std::string &text) {
    // These trees are parsed once, printed over and over by the timed lambdas, and deleted only
    // after all three ratios are taken.
    CommonJson *ours = Common_cJSON_Parse(text.c_str(), nullptr, nullptr);
    cJSON *theirs = cJSON_Parse(text.c_str());
    if (!ours || !theirs) Fail("document does not parse");
    double parse = Ratio([&] { ParseOurs(text); }, [&] { ParseTheirs(text); });
    // Each timed run both prints and frees, so the cost of allocation counts on both sides.
    double print =
        Ratio([&] { Common_Free(Common_cJSON_Print(ours, nullptr), __func__, __LINE__); },
              [&] { cJSON_free(cJSON_Print(theirs)); });
    double compact = Ratio(
        [&] { Common_Free(Common_cJSON_PrintUnformatted(ours, nullptr), __func__, __LINE__); },
        [&] { cJSON_free(cJSON_PrintUnformatted(theirs)); });
    std::printf("json_parse_%s_vs_cjson: %.2fx\n", label, parse);
    std::printf("json_print_%s_vs_cjson: %.2fx\n", label, print);
    std::printf("json_print_compact_%s_vs_cjson: %.2fx\n", label, compact);
    // Flushes after each document, so its lines show up before the next, longer document starts.
    std::fflush(stdout);
    Common_cJSON_Delete(ours);
    cJSON_Delete(theirs);
}

}  // namespace

int main(int argc, char **argv) {
    // Any document name other than discovery or 1m falls back to 64 KB, any library name other
    // than "ours" runs cJSON, and a RUNS value that atol cannot read gives 0 runs.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--only") == 0) {
        std::string which = argc == 5 ? argv[4] : "64k";
        std::string text = which == "discovery" ? DiscoveryReply()
                           : which == "1m"      ? ConfigDocument(1024 * 1024)
                                                : ConfigDocument(64 * 1024);
        long runs = std::atol(argv[3]);
        bool ours = std::strcmp(argv[2], "ours") == 0;
        for (long i = 0; i < runs; ++i) ours ? ParseOurs(text) : ParseTheirs(text);
        return 0;
    }
    // Any other argument list prints the usage and exits with status 2.
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--only ours|cjson RUNS [discovery|64k|1m]]\n", argv[0]);
        return 2;
    }
    Compare("discovery", DiscoveryReply());
    Compare("64k", ConfigDocument(64 * 1024));
    Compare("1m", ConfigDocument(1024 * 1024));
    return 0;
}
