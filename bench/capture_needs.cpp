// capture_needs.cpp - what varnelle-capture's plan needs of each kind of
// memory, for bench/capture_memory to print beside the peaks it measures
//
//   capture_needs PROCESSORS -o NAME [the capture's options]
//
// Prints the whole plan's need of address space, data and resident memory in
// MB, on PROCESSORS processors (their renderers as llvmpipe would count
// them), with room for all: the need before any plan is made lean.
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/threads.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: capture_needs PROCESSORS -o NAME [options]\n");
        return 2;
    }
    const int processors = int(std::strtol(argv[1], nullptr, 10));
    std::vector<char*> args = {argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    capture::Options options;
    std::string said;
    if (capture::parseArguments(
            int(args.size()), args.data(),
            [](const std::string&) { return capture::OutputTarget{}; }, options,
            said) != capture::Parsed::Run) {
        std::fprintf(stderr, "capture_needs: %s\n", said.c_str());
        return 2;
    }
    capture::Machine machine;
    CPU_ZERO(&machine.allowed);
    for (int cpu = 0; cpu < processors; ++cpu) {
        CPU_SET(cpu, &machine.allowed);
    }
    machine.renderers = capture::rendererThreads(machine.allowed);
    machine.addressRoom = machine.dataRoom = machine.memoryRoom = 1ULL << 50;
    const capture::Plan plan = capture::plan(options, machine);
    const auto mb = [](unsigned long long bytes) { return (bytes + (1 << 20) - 1) >> 20; };
    std::printf("%llu %llu %llu\n", mb(plan.need.addressSpace), mb(plan.need.data),
                mb(plan.need.memory));
    return 0;
}
