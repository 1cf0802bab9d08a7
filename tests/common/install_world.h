// A scratch world with an installation: an install folder named by the settings' install_dir,
// and the build's real programs placed in it with what each reads beside it, so that a
// program started from there finds its own folder as it would on a user's machine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings_key.h"
#include "tests/common/scratch_world.h"

namespace test_world {

// Links a file into place (a program's own folder is where it was started from), or copies it
// where a link cannot be made.
inline void Place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct InstallOptions {
    ScratchOptions scratch{};
    std::string folder = "install";  // the install folder, below the world's root
    bool registered = true;          // install_dir in the settings names it
};

class InstallWorld : public Scratch {
public:
    explicit InstallWorld(const InstallOptions& options = {})
        : Scratch(options.scratch), install_(root() / options.folder) {
        fs::create_directories(install_);
        fs::permissions(install_, fs::perms::owner_all, fs::perm_options::replace);
        if (options.registered) SetSettingValue("install_dir", install_.string());
    }

    const fs::path& install() const { return install_; }

    // A program of the build's program folder `bin` (qor, qorclient, qorupdate, launcher) into
    // the install folder with the files it reads beside it; its path there.
    fs::path InstallProgram(const fs::path& bin, const std::string& name) {
        return PlaceProgram(bin, name, install_);
    }
    // The same into any folder.
    static fs::path PlaceProgram(const fs::path& bin, const std::string& name,
                                 const fs::path& folder) {
        Place(bin / name, folder / name);
        for (const char* file : Beside(name)) Place(bin / file, folder / file);
        return folder / name;
    }
    // Any other file (a stand-in program, a page) into the install folder under a name.
    fs::path InstallFile(const fs::path& from, const std::string& name) {
        Place(from, install_ / name);
        return install_ / name;
    }

private:
    static std::vector<const char*> Beside(const std::string& program) {
        if (program == "qor") return {"libIM.so", "skin/service.ui"};
        if (program == "qorclient") return {"skin/client.ui", "comingsoon.htm"};
        if (program == "qorupdate") return {"skin/update.ui"};
        if (program == "launcher") return {"skin/launcher/launcher.ui"};
        return {};
    }

    fs::path install_;
};

}  // namespace test_world
