/*
 * Brings the embedded browser engine up and down and turns command-line switches into its global
 * and per-browser settings. InitializeCef makes the command line, lets FillCefSettings fill a
 * local copy of the settings and create the ClientApp, overrides a few fields, stores the result
 * and hands both to CefInitialize. What outlives a call sits in one StartupState behind one mutex,
 * and the getters return copies or counted references taken under it. That mutex is not recursive,
 * so it is released before FillCefSettings or a folder hook runs.
 */
#include "browser/client_app.h"

#include <climits>
#include <mutex>

#include "core/folders.h"
#include "core/md5.h"
#include "core/text.h"

namespace {

// The mutex guards the other fields: a field is copied out under the lock and the copy is used
// after it. The command line is null until InitializeCef has run.
struct StartupState {
    std::mutex mutex;
    bool settings_zeroed = false;
    CefSettings settings;
    CefRefPtr<ClientApp> application;
    CefRefPtr<CefCommandLine> command_line;
    CacheDirHook cache_dir = nullptr;
    CacheSubDirHook cache_sub_dir = nullptr;
};

StartupState& State() {
    // A function-local static is initialised once even when several threads arrive first together.
    // The object is never deleted, so code running during static destruction can still lock its
    // mutex.
    static StartupState* state = new StartupState();  // lives until the process ends
    return *state;
}

// Leading decimal digits with an optional sign; 0 without them.
int ReadNumber(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping to one past INT_MAX keeps the next multiplication inside long long however many
        // digits follow, and still leaves room for INT_MIN. "-99999999999" stops at 2147483648 and
        // is negated to -2147483648; the same digits without the sign return INT_MAX.
        if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Matching is exact and case-sensitive. An unknown word and the empty text of an absent switch
// both end at the error level.
cef_log_severity_t ReadLogSeverity(const std::string& value) {
    if (value == "verbose") return LOGSEVERITY_VERBOSE;
    if (value == "info") return LOGSEVERITY_INFO;
    if (value == "warning") return LOGSEVERITY_WARNING;
    if (value == "error") return LOGSEVERITY_ERROR;
    if (value == "error-report") return LOGSEVERITY_ERROR_REPORT;
    if (value == "disable") return LOGSEVERITY_DISABLE;
    return LOGSEVERITY_ERROR;
}

// ANGLE in process is the fallback for an empty or unknown value.
cef_graphics_implementation_t ReadGraphics(const std::string& value) {
    if (value == "angle-command-buffer") return ANGLE_IN_PROCESS_COMMAND_BUFFER;
    if (value == "desktop") return DESKTOP_IN_PROCESS;
    if (value == "desktop-command-buffer") return DESKTOP_IN_PROCESS_COMMAND_BUFFER;
    return ANGLE_IN_PROCESS;
}

// Pairs a switch with the settings field it drives; the pointer to member lets one loop write to
// whichever settings object is passed.
struct BrowserFlag {
    const char* name;
    bool CefBrowserSettings::*field;
};

}  // namespace

std::atomic<bool> CefInitialized{false};

// Both members are const, so a different proxy choice needs a new ClientApp.
ClientApp::ClientApp(cef_proxy_type_t proxy_type, CefString proxy_config)
    : proxy_type_(proxy_type), proxy_config_(std::move(proxy_config)) {}

void ClientApp::OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) {
    // The flags make this a standard scheme, whose URLs are parsed into host and path, but neither
    // a local nor a display-isolated one.
    registrar->AddCustomScheme("client", true, false, false);
}

void ClientApp::GetProxyForUrl(const CefString& url, CefProxyInfo& proxy_info) {
    (void)url;
    proxy_info.proxyType = proxy_type_;
    // The one field serves both the named and the PAC type. For a direct connection the config is
    // empty and the field stays as it was passed in.
    if (!proxy_config_.empty()) proxy_info.proxyList = proxy_config_;
}

// Fields are written even when their switch is absent: they then get false, empty text, 0 or the
// reader's fallback, replacing what the caller had set. Fixed values must therefore be assigned
// after this call.
void FillCefSettings(const CefRefPtr<CefCommandLine>& command_line, CefSettings& settings) {
    if (!command_line) return;
    const CefCommandLine& line = *command_line;
    const auto text = [&line](const char* name) { return line.GetSwitchValue(name); };
    const auto value = [&line](const char* name) { return line.GetSwitchValue(name).ToString(); };

    settings.multi_threaded_message_loop = line.HasSwitch("multi-threaded-message-loop");
    settings.cache_path = text("cache-path");
    settings.user_agent = text("user-agent");
    settings.product_version = text("product-version");
    settings.locale = text("locale");
    settings.log_file = text("log-file");
    settings.log_severity = ReadLogSeverity(value("log-severity"));
    settings.graphics_implementation = ReadGraphics(value("graphics-implementation"));
    settings.local_storage_quota =
        static_cast<unsigned int>(ReadNumber(value("local-storage-quota")));
    settings.session_storage_quota =
        static_cast<unsigned int>(ReadNumber(value("session-storage-quota")));
    settings.javascript_flags = text("javascript-flags");
    settings.resources_dir_path = text("resources-dir-path");
    settings.locales_dir_path = text("locales-dir-path");
    settings.pack_loading_disabled = line.HasSwitch("pack-loading-disabled");

    cef_proxy_type_t proxy_type = PROXY_TYPE_DIRECT;
    CefString proxy_config;
    // Direct is the fallback: another type, or a named or pac type without a proxy-config, changes
    // neither variable. So proxy-type=named alone still connects directly.
    if (line.HasSwitch("proxy-type")) {
        const std::string type = value("proxy-type");
        if (type == "named" || type == "pac") {
            const CefString config = text("proxy-config");
            if (!config.empty()) {
                proxy_type = type == "named" ? PROXY_TYPE_NAMED : PROXY_TYPE_PAC_STRING;
                proxy_config = config;
            }
        }
    }
    // The lock is taken here, so a caller must not hold it already. Each call with a command line
    // replaces the stored ClientApp; the old one lives on while others hold a reference.
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    state.application = new ClientApp(proxy_type, proxy_config);
}

void FillBrowserSettings(CefBrowserSettings& settings) {
    // Before InitializeCef the stored command line is null, and the overload then returns with the
    // settings untouched.
    FillBrowserSettings(GetAppCommandLine(), settings);
}

void FillBrowserSettings(const CefRefPtr<CefCommandLine>& command_line,
                         CefBrowserSettings& settings) {
    if (!command_line) return;
    static const BrowserFlag kFlags[] = {
        {"drag-drop-disabled", &CefBrowserSettings::drag_drop_disabled},
        {"load-drops-disabled", &CefBrowserSettings::load_drops_disabled},
        {"history-disabled", &CefBrowserSettings::history_disabled},
        {"remote-fonts-disabled", &CefBrowserSettings::remote_fonts_disabled},
        {"encoding-detector-enabled", &CefBrowserSettings::encoding_detector_enabled},
        {"javascript-disabled", &CefBrowserSettings::javascript_disabled},
        {"javascript-open-windows-disallowed",
         &CefBrowserSettings::javascript_open_windows_disallowed},
        {"javascript-close-windows-disallowed",
         &CefBrowserSettings::javascript_close_windows_disallowed},
        {"javascript-access-clipboard-disallowed",
         &CefBrowserSettings::javascript_access_clipboard_disallowed},
        {"dom-paste-disabled", &CefBrowserSettings::dom_paste_disabled},
        {"caret-browsing-enabled", &CefBrowserSettings::caret_browsing_enabled},
        {"java-disabled", &CefBrowserSettings::java_disabled},
        {"plugins-disabled", &CefBrowserSettings::plugins_disabled},
        {"universal-access-from-file-urls-allowed",
         &CefBrowserSettings::universal_access_from_file_urls_allowed},
        {"file-access-from-file-urls-allowed",
         &CefBrowserSettings::file_access_from_file_urls_allowed},
        {"web-security-disabled", &CefBrowserSettings::web_security_disabled},
        {"xss-auditor-enabled", &CefBrowserSettings::xss_auditor_enabled},
        {"image-load-disabled", &CefBrowserSettings::image_load_disabled},
        {"shrink-standalone-images-to-fit", &CefBrowserSettings::shrink_standalone_images_to_fit},
        {"site-specific-quirks-disabled", &CefBrowserSettings::site_specific_quirks_disabled},
        {"text-area-resize-disabled", &CefBrowserSettings::text_area_resize_disabled},
        {"page-cache-disabled", &CefBrowserSettings::page_cache_disabled},
        {"tab-to-links-disabled", &CefBrowserSettings::tab_to_links_disabled},
        {"hyperlink-auditing-disabled", &CefBrowserSettings::hyperlink_auditing_disabled},
        {"user-style-sheet-enabled", &CefBrowserSettings::user_style_sheet_enabled},
        {"author-and-user-styles-disabled", &CefBrowserSettings::author_and_user_styles_disabled},
        {"local-storage-disabled", &CefBrowserSettings::local_storage_disabled},
        {"databases-disabled", &CefBrowserSettings::databases_disabled},
        {"application-cache-disabled", &CefBrowserSettings::application_cache_disabled},
        {"webgl-disabled", &CefBrowserSettings::webgl_disabled},
        {"accelerated-compositing-enabled", &CefBrowserSettings::accelerated_compositing_enabled},
        {"accelerated-layers-disabled", &CefBrowserSettings::accelerated_layers_disabled},
        {"accelerated-video-disabled", &CefBrowserSettings::accelerated_video_disabled},
        {"accelerated-2d-canvas-disabled", &CefBrowserSettings::accelerated_2d_canvas_disabled},
        {"accelerated-painting-disabled", &CefBrowserSettings::accelerated_painting_disabled},
        {"accelerated-filters-disabled", &CefBrowserSettings::accelerated_filters_disabled},
        {"accelerated-plugins-disabled", &CefBrowserSettings::accelerated_plugins_disabled},
        {"developer-tools-disabled", &CefBrowserSettings::developer_tools_disabled},
        {"fullscreen-enabled", &CefBrowserSettings::fullscreen_enabled},
    };
    const CefCommandLine& line = *command_line;
    // Every row is written, so a missing switch clears a flag the caller had set. A further
    // boolean setting needs only a row in the table.
    for (const BrowserFlag& flag : kFlags) settings.*flag.field = line.HasSwitch(flag.name);
    // Without the switch the text is empty and ReadNumber gives 0.
    settings.animation_frame_rate =
        ReadNumber(line.GetSwitchValue("animation-frame-rate").ToString());
    settings.default_encoding = line.GetSwitchValue("default-encoding");
    settings.user_style_sheet_location = line.GetSwitchValue("user-style-sheet-location");
}

void InitializeCef() {
    StartupState& state = State();
    CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
    {
        std::lock_guard lock(state.mutex);
        // Only the first run resets the stored settings and application; a later one starts from
        // the settings the run before it stored.
        if (!state.settings_zeroed) {
            state.settings_zeroed = true;
            state.settings = CefSettings();
            state.application = nullptr;
        }
        state.command_line = command_line;
    }
    // This text holds no switches, so FillCefSettings and FillBrowserSettings arrive at their
    // fallbacks when they read this command line.
    if (command_line) command_line->InitFromString("service");

    CefSettings settings;
    {
        std::lock_guard lock(state.mutex);
        settings = state.settings;
    }
    FillCefSettings(command_line, settings);
    // Must follow FillCefSettings, which writes the user-agent switch's text, here empty, into the
    // same field.
    settings.user_agent = "Qel-Browser/v1.0";
    // The hook is copied out under the lock but called without it, so a hook that uses one of the
    // getters here does not deadlock.
    const CacheDirHook cache_dir = [&state] {
        std::lock_guard lock(state.mutex);
        return state.cache_dir;
    }();
    // Without the program's own wiring the installation's folders serve.
    settings.cache_path = cache_dir ? cache_dir() : GetCacheDir();
    // The engine then runs its UI loop on a thread of its own: the caller need not pump it, and
    // handler callbacks do not arrive on the calling thread.
    settings.multi_threaded_message_loop = true;

    CefRefPtr<ClientApp> application;
    {
        std::lock_guard lock(state.mutex);
        // Stored before the engine starts, so GetCefSettings already gives these values to code
        // the engine calls during CefInitialize.
        state.settings = settings;
        application = state.application;
    }
    CefInitialize(settings, application.get());
    CefInitialized = true;
}

void ShutdownCef() {
    // Cleared first, so code that tests the flag sees the engine as gone while CefShutdown is
    // still running. The stored settings, command line and application are kept.
    CefInitialized = false;
    CefShutdown();
}

CefRefPtr<CefCommandLine> GetAppCommandLine() {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    return state.command_line;
}

CefRefPtr<ClientApp> GetClientApp() {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    return state.application;
}

CefSettings GetCefSettings() {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    // The caller gets a copy, so changing it does not alter the stored settings.
    return state.settings;
}

// A null hook selects the installation's own folder for that case. The cache_dir hook is read
// during InitializeCef, so a later change misses the running engine; cache_sub_dir is read again
// on each BrowserCacheSubDir call.
void SetBrowserFolderHooks(CacheDirHook cache_dir, CacheSubDirHook cache_sub_dir) {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    state.cache_dir = cache_dir;
    state.cache_sub_dir = cache_sub_dir;
}

std::string CookieFolderName(std::string_view name) {
    // Letters, digits, '-' and '_' stand for themselves; every other byte is
    // written %XX, so no two names share a folder and none leaves the cache.
    std::string folder = PercentEncode(name);
    // The empty name, and names too long for one folder name, go by digest.
    constexpr std::size_t kLongest = 200;
    // The limit applies to the encoded length: 66 bytes that all need escaping give 198 characters
    // and stay, while 67 give 201 and go by digest.
    if (folder.empty() || folder.size() > kLongest) {
        // The prefix cannot clash with an encoded name, where a percent sign is followed by two
        // hex digits and "m" is not one. With 32 digest digits the folder name has 37 characters.
        folder = "%md5-" + Md5Digest(name).HexDigest();
    }
    return folder;
}

std::string BrowserCacheSubDir(std::string_view name) {
    CacheSubDirHook hook = nullptr;
    {
        StartupState& state = State();
        std::lock_guard lock(state.mutex);
        hook = state.cache_sub_dir;
    }
    const std::string folder = CookieFolderName(name);
    // Hook and fallback both get the encoded name, so neither sees separators or dots from the raw
    // one.
    return hook ? hook(folder) : GetCacheSubDir(folder);
}
