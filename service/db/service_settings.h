// The signed-in user's settings as the service holds them; stored as the user's
// row of table `service_version`.
#pragma once

#include <cstdint>
#include <string>

struct ServiceSettings {
    std::string version_info;
    std::string api_version;
    std::string device_uuid;         // column version_uuid
    std::string device_private_key;  // PEM; stored only encrypted, in column sk
    std::string device_public_key;   // PEM; column spk
    std::uint32_t auto_login = 0;
    std::uint32_t auto_run = 0;
    std::string download_path;
    std::uint32_t pcconfig_upload = 0;
};
