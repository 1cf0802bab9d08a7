// A PC laid out below a folder as a running Linux system shows it: cpuinfo, os-release, memory
// blocks, one PCI display adapter named by pci.ids, mount points, and a folder of DirectX DLLs.
// Also the store's score tables and one game's requirements for the local portal.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/device/pe_builder.h"

namespace pc_fixture {

namespace fs = std::filesystem;

// What the fixture PC reads as once the check has cleaned the names up.
inline constexpr char kCpu[] = "Intel Core i5-2400 CPU";
inline constexpr char kGc[] = "NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]";
inline constexpr char kOs[] = "Debian GNU/Linux 12 (bookworm)";
inline constexpr unsigned long long kMemory = 8ull << 30;  // 64 blocks of 128 MiB

inline void Write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// `mounted`: a folder (canonical) listed as a mount point beside "/".
inline void BuildPc(const fs::path& root, const fs::path& mounted) {
    Write(root / "proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\n"
          "model name\t:   Intel(R) Core(TM) i5-2400 CPU \t\n\n"
          "processor\t: 1\nmodel name\t: Other CPU\n");
    Write(root / "etc/os-release",
          "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    Write(root / "sys/devices/system/memory/block_size_bytes", "8000000\n");
    for (int i = 0; i < 64; ++i) {
        Write(root / ("sys/devices/system/memory/memory" + std::to_string(i)) / "state",
              "online\n");
    }
    const fs::path gpu = root / "sys/bus/pci/devices/0000:01:00.0";
    Write(gpu / "class", "0x030000\n");
    Write(gpu / "vendor", "0x10de\n");
    Write(gpu / "device", "0x1c03\n");
    Write(gpu / "boot_vga", "1\n");
    const fs::path nic = root / "sys/bus/pci/devices/0000:00:1f.6";
    Write(nic / "class", "0x020000\n");
    Write(nic / "vendor", "0x8086\n");
    Write(nic / "device", "0x15b8\n");
    Write(root / "usr/share/misc/pci.ids",
          "# excerpt\n10de  NVIDIA Corporation\n\t1c02  GP106 [GeForce GTX 1060 3GB]\n"
          "\t1c03  GP106 [GeForce GTX 1060 6GB]\n8086  Intel Corporation\n"
          "\t15b8  Ethernet Connection (2) I219-V\n");
    Write(root / "proc/self/mountinfo",
          "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "35 21 8:2 / " +
              mounted.string() + " rw,relatime shared:2 - ext4 /dev/sda2 rw\n");
    // d3d9 and d3d11 without d3d10: DirectX 11.0.
    const std::string dll =
        device_test::BuildPe({{16, 1, device_test::VersionBlob(0x0006000325804000ull)}}).bytes;
    Write(root / "windows/system32/d3d9.dll", dll);
    Write(root / "windows/system32/D3D11.dll", dll);
    Write(root / "windows/system32/ddraw.dll", dll);
}

inline fs::path DirectXDir(const fs::path& root) { return root / "windows/system32"; }

// The store's score tables for the fixture PC.
inline const char kPcConfig[] =
    R"({"op":"set","pcconfig":{)"
    R"("cpu":{"Intel Core i3":"300","Intel Core i5-2400 CPU":"520","Intel Core i7":"700"},)"
    R"("gc":{"GeForce GT 730":"200","NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]":"600",)"
    R"("GeForce RTX 3080":"900"},)"
    R"("os":{"Debian GNU/Linux 12":"60","Windows 7":"40","Windows 10":"60","Windows 11":"80"}}})";

// A game whose requirements the fixture PC meets as recommended on every item.
inline std::string GameOp(const std::string& uuid, const std::string& extraPc = "") {
    return R"({"op":"game","game":{"uuid":")" + uuid +
           R"(","name_cn":"测试游戏","pc":{)"
           R"("pc_bz_cpu":"Intel Core i3","pc_tj_cpu":"Intel Core i5-2400 CPU",)"
           R"("pc_bz_gc":"GeForce GT 730","pc_tj_gc":"NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]",)"
           R"("pc_bz_mem":"2","pc_tj_mem":"8",)"
           R"("pc_bz_directx":"DirectX 9.0c","pc_tj_directx":"DirectX 11",)"
           R"("pc_bz_os":"Windows 7,Debian GNU/Linux 12","pc_tj_os":"Windows 11,Debian GNU/Linux 12",)"
           R"("pc_bz_hd":"0.001","pc_tj_hd":"0.002")" +
           extraPc + "}}}";
}

}  // namespace pc_fixture
