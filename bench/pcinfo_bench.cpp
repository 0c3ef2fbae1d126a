// The PC information page's collection on this machine: the whole record, and the parts that
// can take long (the printers through CUPS, the name service for the local address). The page
// collects off the window thread because the whole may pass 50 ms (CUPS, a slow resolver).
#include <chrono>
#include <cstdio>

#include "tools/pcinfo/pc_information.h"

namespace {

template <typename F> double milliseconds(F&& work, int rounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

} // namespace

int main()
{
    using namespace qz::pcinfo;
    const int rounds = 20;
    std::printf("collect (all sources)     %8.2f ms\n",
                milliseconds(
                    [] {
                        CMyPcInformation information;
                        information.collect({1920, 1080, 24, 60});
                    },
                    rounds));
    std::printf("printers (CUPS)           %8.2f ms\n", milliseconds(
                                                            [] {
                                                                CMyPcInformation information;
                                                                (void)information.readPrinters();
                                                            },
                                                            rounds));
    std::printf("fixed drives              %8.2f ms\n", milliseconds(
                                                            [] {
                                                                CMyPcInformation information;
                                                                (void)information.readFixedDrives();
                                                            },
                                                            rounds));
    std::printf("local address (resolver)  %8.2f ms\n",
                milliseconds([] { (void)localAddress(); }, rounds));
    return 0;
}
