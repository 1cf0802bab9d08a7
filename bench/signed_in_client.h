// The real qor signed in with cached credentials (the local portal, a real prosody) and the
// real qorclient it starts, offscreen; the memory of each, read from /proc.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "core/rsa.h"
#include "service/db/user_data.h"
#include "tests/peers/prosody_peer.h"
#include "tests/service/qor_program_harness.h"

namespace bench_client {

using namespace qor_program_test;

struct Memory {
    double resident = -1;  // MB
    double anonymous = -1;
};

inline Memory MemoryOf(pid_t pid) {
    Memory memory;
    for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
        const double kb = std::atof(line.c_str() + line.find(':') + 1);
        if (line.starts_with("VmRSS:")) memory.resident = kb / 1024;
        if (line.starts_with("RssAnon:")) memory.anonymous = kb / 1024;
    }
    return memory;
}

inline std::string ExeName(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// Runs a bench's body so that a failure in it unwinds instead of ending the bench where it
// stands: the worlds' destructors then end what the bench started (the service, whose end
// ends its client, the portal and prosody).
template <typename Body>
int RunBench(Body body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the bench failed: %s\n", error.what());
        return 1;
    }
}

// One sample: qor, qorclient and the engine's helper processes together.
struct Sample {
    std::string when;
    Memory service, client, helpers;
};

inline Sample Take(const std::string& when, pid_t service) {
    Sample sample{when, MemoryOf(service), {}, {0, 0}};
    for (pid_t pid : Descendants(service)) {
        const std::string exe = ExeName(pid);
        if (exe == "qorclient") sample.client = MemoryOf(pid);
        if (exe == "QtWebEngineProcess") {
            const Memory m = MemoryOf(pid);
            sample.helpers.resident += std::max(0.0, m.resident);
            sample.helpers.anonymous += std::max(0.0, m.anonymous);
        }
    }
    return sample;
}

// The client's files in the world's root: its state (signed in or not), its downloads' state
// and its test control.
struct ClientFiles {
    fs::path state, downloads, control;
};

// The portal and prosody for a signed-in client; both end on their own after the lifetime
// (seconds) should the bench not end them. The store names the programs' own version: no
// update comes to end the client.
struct ClientWorld {
    explicit ClientWorld(int lifetime)
        : prosody(std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}},
                  lifetime),
          world(WorldOptions{
              .store_version = "", .portal_settings = {}, .portal_lifetime_seconds = lifetime}) {}
    bool ready() const { return prosody.ready() && world.ready(); }

    peers::ProsodyPeer prosody;
    QorWorld world;
};

// Places qorclient and its skin, points the settings at the portal and prosody and caches
// alice's credentials with a device key, so that the service started next signs in by itself
// and starts the client. False when a step failed.
inline bool PrepareSignedInClient(QorWorld& world, peers::ProsodyPeer& prosody,
                                  ClientFiles& files) {
    portal_peer::Portal& portal = world.portal();
    const fs::path root = world.root();
    fs::remove(world.install() / "qorclient");
    Place(QOR_CLIENT_PROGRAM, world.install() / "qorclient");
    Place(QOR_CLIENT_SKIN_ARCHIVE, world.install() / "skin" / "client.ui");
    const fs::path screens = root / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    files = {root / "client.state", root / "client.downloads", root / "client.control"};
    std::ofstream(files.control).close();
    world.SetProgramEnv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string());
    world.SetProgramEnv("QOR_CLIENT_STATE_FILE", files.state.string());
    world.SetProgramEnv("QOR_CLIENT_DOWNLOAD_STATE_FILE", files.downloads.string());
    world.SetProgramEnv("QOR_CLIENT_TEST_CONTROL", files.control.string());

    const fs::path bundle = root / "ca.pem";
    std::ofstream(bundle) << ReadFile(portal.Address("ca_file")) << ReadFile(prosody.ca_file());
    SetSettingValue("ca_file", bundle.string());
    SetSettingValue("im_server", prosody.server());
    portal.Control(R"({"op":"user","name":"alice","password":"secret-1"})");
    SetSettingValue("install_dir", world.install().string() + "/");
    RsaKeyPairText device_key;
    ServiceSettings settings;
    if (OpenUserDatabase() != 1 || SaveCredentials("alice", "secret-1") != 1 ||
        !RsaGenerateKeyPair(device_key)) {
        return false;
    }
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    const bool saved = SaveServiceVersion("alice", settings) == 1;
    CloseUserDatabase();
    return saved;
}

}  // namespace bench_client
