/*
 * Builds a miniature proc, sys, dev and etc tree in a temporary folder and checks what
 * CMyPcInformation makes of it. The fixture points Sources at that tree and answers the adapter,
 * space, printer, locale and processor queries with lambdas, so the expected texts do not depend
 * on the machine. A test changes files or sources first, then constructs CMyPcInformation,
 * collects with given display figures and compares the record, the drive list or the tree. The
 * closing tests call the text helpers directly and run once with the default sources on the real
 * machine.
 */
#include "tools/pcinfo/pc_information.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace qz::pcinfo {
namespace {

namespace fs = std::filesystem;

// A small machine: one SATA disk with two mounted partitions (one bind-mounted again), a USB
// stick, a loop device, a network share, an Ethernet adapter, DMI, input devices and a sound card.
class Fixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = m_temp.path();
        // The third field is the device number, the fourth the root inside the file system, the
        // fifth the mount point. The doubled backslash puts a literal \040 into the file, the
        // octal escape for a space, so the reader has to return "/home data". Device 8:1 occurs
        // three times, and the malformed line must not stop the lines after it from being read.
        write("proc/self/mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n"
                                     "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                     "29 28 8:2 / /home\\040data rw,relatime - xfs /dev/sda2 rw\n"
                                     "30 28 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"
                                     "31 28 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
                                     "32 28 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
                                     "33 28 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
                                     "garbage line\n"
                                     "34 28 8:1 / /again rw - ext4 /dev/sda1 rw\n");
        // 8388608 kB / 1024 = 8192 MB. The free share is taken from MemAvailable: 2097152 /
        // 8388608 = 25 percent, while MemFree would round to 0.
        write("proc/meminfo", "MemTotal:        8388608 kB\nMemFree:  100 kB\n"
                              "MemAvailable:    2097152 kB\n");
        // The power button comes first and also lists a kbd handler, so taking the first kbd entry
        // would give the wrong keyboard name.
        write("proc/bus/input/devices",
              "I: Bus=0019\nN: Name=\"Power Button\"\nH: Handlers=kbd event0 \nB: EV=3\n\n"
              "I: Bus=0011\nN: Name=\"AT Translated Set 2 keyboard\"\n"
              "H: Handlers=sysrq kbd event1 leds \nB: EV=120013\n\n"
              "I: Bus=0011\nN: Name=\"ImPS/2 Generic Wheel Mouse\"\n"
              "H: Handlers=mouse0 event2 \nB: EV=7\n\n");
        write("proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                                   "                      HDA Intel PCH at 0xf7f10000 irq 32\n");
        disk("sda", "8:1", "sda1", "0");
        disk("sda", "8:2", "sda2", "0");
        // The trailing blanks must not reach the record, which expects "Samsung SSD 870".
        write("sys/block/sda/device/model", "Samsung SSD 870  \n");
        disk("sdb", "8:17", "sdb1", "1");
        disk("loop0", "7:0", "", "0");
        write("sys/block/sr0/device/model", "DVD-RAM UJ8E2\n");
        write("sys/block/sr0/device/vendor", "MATSHITA\n");
        write("sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
        write("sys/class/net/eth0/device/vendor", "0x8086\n");
        write("sys/class/net/eth0/device/device", "0x100e\n");
        // The adapter's driver name is the last part of this link's target. With the two ids,
        // stripped of their 0x, it gives "e1000 (8086:100e)".
        fs::create_directories(root + "/sys/bus/pci/drivers/e1000");
        fs::create_symlink(root + "/sys/bus/pci/drivers/e1000",
                           root + "/sys/class/net/eth0/device/driver");
        write("sys/class/dmi/id/bios_version", "1.16.2-debian-1.16.2-1\n");
        write("sys/class/dmi/id/bios_date", "04/01/2014\n");
        fs::create_directories(root + "/dev/disk/by-uuid");
        // The relative target leads to dev/sda1, which is never created, so the link dangles. The
        // UUID still has to be matched to the device from the link's target alone.
        fs::create_symlink("../../sda1", root + "/dev/disk/by-uuid/1234abcd-0000-4000-8000-00aa");
        write("etc/os-release",
              "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");

        sources.procRoot = root + "/proc";
        sources.sysRoot = root + "/sys";
        sources.devRoot = root + "/dev";
        // The first path does not exist, so the reader has to go on to the second.
        sources.osReleaseFiles = {root + "/etc/missing", root + "/etc/os-release"};
        // The record takes its addresses from eth0, the first adapter that is not the loopback.
        // The address of wlan0 must not appear.
        sources.adapters = [] {
            return std::vector<Adapter>{{"lo", true, {"127.0.0.1"}},
                                        {"eth0", false, {"192.168.0.10", "10.0.0.2"}},
                                        {"wlan0", false, {"172.16.0.1"}}};
        };
        // Total, free and available bytes, then the file system id. Used space is total minus
        // free, 100 - 40 = 60 MB; working from the available 30 would give 70.
        sources.space = [](const std::string& mountPoint) -> std::optional<VolumeSpace> {
            if (mountPoint == "/home data")
                return std::nullopt;
            return VolumeSpace{100ull * 1048576, 40ull * 1048576, 30ull * 1048576, 0x55667788};
        };
        sources.printers = [] { return std::vector<std::string>{"Office", "Lab_Laser"}; };
        sources.locale = [] { return std::string("ko_KR.UTF-8"); };
        sources.processor = [] {
            // The uneven blanks are deliberate input: the record holds the tidied name, while the
            // tree shows it as delivered.
            return Processor{u"  Intel(R)  Xeon(R)    CPU", u"x86 Family 6 Model 85 Stepping 7",
                             u"GenuineIntel", 2400u};
        };
    }

    void write(const std::string& relative, const std::string& content)
    {
        const fs::path path = root + "/" + relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

    // /sys/block/<disk>[/<part>] with its /sys/dev/block link.
    void disk(const std::string& name, const std::string& numbers, const std::string& part,
              const std::string& removable)
    {
        // write() also creates the folder of the disk, which the link below points to.
        write("sys/block/" + name + "/removable", removable + "\n");
        std::string target = root + "/sys/block/" + name;
        // Without a partition, as for loop0, the device number links to the disk itself.
        if (!part.empty()) {
            target += "/" + part;
            write("sys/block/" + name + "/" + part + "/partition", "1\n");
        }
        fs::create_directories(root + "/sys/dev/block");
        // This link leads from a device number in mountinfo to the disk and its removable flag.
        // create_symlink throws if the link exists, so each number can be used only once per
        // fixture.
        fs::create_symlink(target, root + "/sys/dev/block/" + numbers);
    }

    test::TempFolder m_temp;
    std::string root;
    Sources sources;
};

TEST_F(Fixture, FixedDrivesAreTheLocalNonRemovableFileSystemsOncePerDevice)
{
    CMyPcInformation information(sources);
    information.collect({1920, 1080, 32, 60});
    const auto& drives = information.fixedDrives();
    // proc and the share have no local block device, the stick is removable, core sits on a loop
    // device, and /srv and /again repeat 8:1. That leaves / and "/home data".
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].mountPoint, "/");
    EXPECT_EQ(drives[0].type, "ext4");
    ASSERT_TRUE(drives[0].serial);
    EXPECT_EQ(serialText(*drives[0].serial), u"1234-ABCD"); // from the UUID
    EXPECT_EQ(drives[1].mountPoint, "/home data");
    EXPECT_FALSE(drives[1].space);
    EXPECT_FALSE(drives[1].serial); // no UUID and no space: no volume information
    // 60 MB used of 100; the drive without readable space is left out of the text.
    EXPECT_EQ(information.record().fixedDrives, u"/드라이브(60MB/100MB) ");
}

TEST_F(Fixture, RecordFieldsFromTheirSources)
{
    CMyPcInformation information(sources);
    information.collect({1920, 1080, 32, 60});
    const PcInformationRecord& r = information.record();
    EXPECT_EQ(r.processorName, u"Intel(R) Xeon(R) CPU");
    EXPECT_EQ(r.memory, u"8192MB");
    ASSERT_TRUE(information.memory());
    EXPECT_EQ(information.memory()->freePercent, 25);
    EXPECT_EQ(r.edition, u"Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(r.macAddress, u"52:54:00:AB:CD:EF");
    EXPECT_EQ(r.networkCard, u"e1000 (8086:100e)");
    // Both addresses of the one adapter, separated by a Windows line break.
    EXPECT_EQ(r.ipAddress, u"192.168.0.10\r\n10.0.0.2");
    // "/usr" and "/usr/bin" joined by a slash, which is why two slashes follow each other.
    EXPECT_EQ(r.directories, u"/usr//usr/bin");
    EXPECT_EQ(r.resolution, u"1920 x 1080 픽셀");
    EXPECT_EQ(r.colourQuality, u"트루 컬러(32비트)");
    EXPECT_EQ(r.region, u"대한민국");
    EXPECT_EQ(r.bios, u"1.16.2-debian-1.16.2-1, 04/01/2014");
    EXPECT_EQ(r.keyboard, u"AT Translated Set 2 keyboard");
    EXPECT_EQ(r.mouse, u"ImPS/2 Generic Wheel Mouse");
    EXPECT_EQ(r.printers, u"Office,Lab_Laser");
    EXPECT_EQ(r.soundCard, u"HDA Intel PCH");
    EXPECT_EQ(r.diskDrive, u"Samsung SSD 870");
    EXPECT_EQ(r.cdrom, u"MATSHITA DVD-RAM UJ8E2");
    // The fixture tree describes no display adapter, so the field stays empty.
    EXPECT_EQ(r.videoCard, u"");
}

TEST_F(Fixture, MissingAndGarbageSourcesGiveTheFallbacks)
{
    // Takes away the mounts, the memory figures, the input devices and the sound cards in one
    // step.
    fs::remove_all(root + "/proc");
    fs::remove_all(root + "/sys/class/dmi");
    // The length 11 covers the ten characters and the literal's own terminating zero, so the file
    // holds control bytes, a zero and a non-ASCII byte.
    write("sys/class/net/eth0/address", std::string("\x01\x02garbage\xff", 11));
    sources.adapters = [] { return std::vector<Adapter>{{"lo", true, {"127.0.0.1"}}}; };
    sources.printers = [] { return std::vector<std::string>{}; };
    sources.processor = [] { return Processor{}; };
    sources.locale = [] { return std::string("C"); };
    sources.osReleaseFiles = {root + "/nothing"};
    CMyPcInformation information(sources);
    // 12 bits is not a depth with a name of its own, so the number itself is shown. A refresh rate
    // of 0 counts as unknown.
    information.collect({800, 600, 12, 0});
    const PcInformationRecord& r = information.record();
    EXPECT_TRUE(information.fixedDrives().empty());
    EXPECT_EQ(r.fixedDrives, u"");
    EXPECT_EQ(r.memory, u"");
    EXPECT_FALSE(information.memory());
    // Mouse and keyboard fall back to the word NULL, unlike the other record fields here, which
    // become empty.
    EXPECT_EQ(r.mouse, u"NULL");
    EXPECT_EQ(r.keyboard, u"NULL");
    EXPECT_EQ(r.macAddress, u""); // no adapter but the loopback
    EXPECT_EQ(r.networkCard, u"");
    EXPECT_EQ(r.ipAddress, u"");
    EXPECT_EQ(r.edition, u"");
    EXPECT_EQ(r.region, u"");
    EXPECT_EQ(r.bios, u"");
    EXPECT_EQ(r.colourQuality, u"12 색");

    const auto tree = informationTree(information);
    ASSERT_EQ(tree.size(), 5u);
    // The fallback text has a blank before the colon, while the filled line in the next test has
    // none. Both spellings are compared exactly, so unifying them breaks a test.
    EXPECT_EQ(tree[0].lines[0].text, u"이름 : 정보 없음");
    EXPECT_EQ(tree[0].lines[1].text, u"모델명 : 정보 없음");
    EXPECT_EQ(tree[0].lines[2].text, u"제조사 : 정보 없음");
    EXPECT_EQ(tree[0].lines[3].text, u"코어 속도 : 정보 없음");
    EXPECT_EQ(tree[3].lines[3].text, u"화면 재생 빈도 : 정보 없음");
}

TEST_F(Fixture, TreeSectionsLinesIconsAndExpansion)
{
    CMyPcInformation information(sources);
    information.collect({1920, 1080, 16, 75});
    const auto tree = informationTree(information);
    ASSERT_EQ(tree.size(), 5u);
    const std::vector<std::u16string> titles = {u"[프 로 세 스]", u"[네 트 워 크]",
                                                u"[하드 디스크]", u"[디 스 플 레 이]",
                                                u"[주 변 장 치]"};
    const std::vector<int> icons = {206, 209, 213, 208, 207};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        EXPECT_EQ(tree[i].title, titles[i]);
        EXPECT_EQ(tree[i].icon, icons[i]);
        // Only the first two sections start expanded.
        EXPECT_EQ(tree[i].expanded, i < 2);
    }
    EXPECT_EQ(tree[0].lines[0].text, u"이름: " + std::u16string(u"  Intel(R)  Xeon(R)    CPU"));
    EXPECT_EQ(tree[0].lines[3].text, u"코어 속도: 2400MHz");
    EXPECT_EQ(tree[1].lines[0].text, u"지역  : 대한민국");
    EXPECT_EQ(tree[1].lines[1].text, u"MAC 주소 : 52:54:00:AB:CD:EF");
    EXPECT_EQ(tree[2].lines[0].text, u"디스크 드라이버 : Samsung SSD 870");
    // One line for the disk model, then one for each of the two fixed drives.
    ASSERT_EQ(tree[2].lines.size(), 3u);
    const TreeNode& rootDrive = tree[2].lines[1];
    EXPECT_EQ(rootDrive.text, u"드라이브 명: /");
    ASSERT_EQ(rootDrive.children.size(), 5u);
    EXPECT_EQ(rootDrive.children[0].text, u"전체 크기: 100 (MB)");
    EXPECT_EQ(rootDrive.children[1].text, u"사용된 공간: 60 (MB)");
    EXPECT_EQ(rootDrive.children[2].text, u"사용가능한 공간: 40 (MB)");
    EXPECT_EQ(rootDrive.children[3].text, u"등록 번호: 1234-ABCD");
    EXPECT_EQ(rootDrive.children[4].text, u"파일 시스템: ext4");
    // The space of "/home data" cannot be read, so its line stays but has no details below it.
    EXPECT_TRUE(tree[2].lines[2].children.empty());
    EXPECT_EQ(tree[3].lines[2].text, u"색 품질 : 하이 칼라(16비트)");
    EXPECT_EQ(tree[3].lines[3].text, u"화면 재생 빈도 : 75Hz");
    EXPECT_EQ(tree[4].lines[3].text, u"프린터 : Office,Lab_Laser");
}

TEST_F(Fixture, SerialFallsBackToTheKernelFileSystemId)
{
    // With the UUID links gone, the serial comes from the id in VolumeSpace, 0x55667788.
    fs::remove_all(root + "/dev/disk");
    CMyPcInformation information(sources);
    // The drives can be read on their own, without collect() before it.
    const auto drives = information.readFixedDrives();
    ASSERT_FALSE(drives.empty());
    ASSERT_TRUE(drives[0].serial);
    EXPECT_EQ(serialText(*drives[0].serial), u"5566-7788");
}

TEST_F(Fixture, PrintersStopBeforeReaching120Characters)
{
    sources.printers = [] {
        // The separating commas count too. Adding "c" would give 119 + 1 + 1 = 121, so the whole
        // name is dropped.
        return std::vector<std::string>{std::string(60, 'a'), std::string(58, 'b'), "c"};
    };
    CMyPcInformation information(sources);
    // 60 + 1 + 58 = 119 characters fit; one more would reach 120.
    EXPECT_EQ(information.readPrinters().size(), 119u);
}

TEST(PcInformationTexts, Tables)
{
    EXPECT_EQ(tidyProcessorName(u"   A  B   C      D"), u"A B C D");
    EXPECT_EQ(colourQualityText(8), u"256색");
    EXPECT_EQ(colourQualityText(24), u"트루 컬러(24비트)");
    EXPECT_EQ(serialText(0x1234ABCD), u"1234-ABCD");
    // Zeros pad the serial to eight hex digits, split four and four.
    EXPECT_EQ(serialText(0x00000A0B), u"0000-0A0B");
    // The dash is skipped and the first eight hex digits form the number, so a short FAT id and a
    // long UUID both work. Fewer than eight digits, or a character that is not hex, gives no
    // serial.
    EXPECT_EQ(serialFromUuid("1234-ABCD"), 0x1234ABCDu);
    EXPECT_EQ(serialFromUuid("a1b2c3d4-e5f6-0000-0000-000000000000"), 0xA1B2C3D4u);
    EXPECT_FALSE(serialFromUuid("12-34"));
    EXPECT_FALSE(serialFromUuid("zz345678"));
    EXPECT_EQ(regionText("ko_KR.UTF-8"), u"대한민국");
    // The country code after the underscore decides, whatever codeset or modifier follows it. A
    // locale without a country, or with an unknown one, gives an empty text.
    EXPECT_EQ(regionText("de_DE@euro"), u"Germany");
    EXPECT_EQ(regionText("en_US"), u"United States");
    EXPECT_EQ(regionText("C.UTF-8"), u"");
    EXPECT_EQ(regionText("xx_QQ"), u"");
}

TEST(PcInformationSystem, ThisMachineGivesWhatItHas)
{
    // Without an argument the real sources are used, so the checks below ask only whether
    // something was found, not what.
    CMyPcInformation information;
    information.collect({1024, 768, 24, 0});
    // Every machine that runs the tests has memory, an os-release and a mounted root.
    EXPECT_FALSE(information.record().memory.empty());
    EXPECT_FALSE(information.record().edition.empty());
    EXPECT_TRUE(userName().has_value());
    EXPECT_TRUE(computerName().has_value());
}

} // namespace
} // namespace qz::pcinfo
