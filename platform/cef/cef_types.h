// Records and values the browser engine takes and gives: global and
// per-browser settings, window descriptions, proxy answers and cookies. A
// value-initialised record is the "zeroed" record: every flag false, every
// number 0 and every text empty, which leaves the engine's own default.
#pragma once

#include <cstdint>

#include "platform/cef/cef_string.h"
#include "platform/os/win_types.h"

typedef HWND CefWindowHandle;

enum cef_log_severity_t {
    LOGSEVERITY_VERBOSE = -1,
    LOGSEVERITY_INFO = 0,
    LOGSEVERITY_WARNING = 1,
    LOGSEVERITY_ERROR = 2,
    LOGSEVERITY_ERROR_REPORT = 3,
    LOGSEVERITY_DISABLE = 99,
};

enum cef_graphics_implementation_t {
    ANGLE_IN_PROCESS = 0,
    ANGLE_IN_PROCESS_COMMAND_BUFFER = 1,
    DESKTOP_IN_PROCESS = 2,
    DESKTOP_IN_PROCESS_COMMAND_BUFFER = 3,
};

enum cef_proxy_type_t {
    PROXY_TYPE_DIRECT = 0,
    PROXY_TYPE_NAMED = 1,
    PROXY_TYPE_PAC_STRING = 2,
};

enum cef_focus_source_t {
    FOCUS_SOURCE_NAVIGATION = 0,
    FOCUS_SOURCE_SYSTEM = 1,
};

// Drag operations a drag allows (a bit mask).
enum cef_drag_operations_mask_t : std::uint32_t {
    DRAG_OPERATION_NONE = 0,
    DRAG_OPERATION_COPY = 1,
    DRAG_OPERATION_LINK = 2,
    DRAG_OPERATION_MOVE = 16,
    DRAG_OPERATION_EVERY = 0xFFFFFFFF,
};

struct CefSettings {
    bool multi_threaded_message_loop = false;
    CefString cache_path;
    CefString user_agent;
    CefString product_version;
    CefString locale;
    CefString log_file;
    cef_log_severity_t log_severity = LOGSEVERITY_INFO;
    cef_graphics_implementation_t graphics_implementation = ANGLE_IN_PROCESS;
    unsigned int local_storage_quota = 0;
    unsigned int session_storage_quota = 0;
    CefString javascript_flags;
    CefString resources_dir_path;
    CefString locales_dir_path;
    bool pack_loading_disabled = false;
};

struct CefBrowserSettings {
    bool drag_drop_disabled = false;
    bool load_drops_disabled = false;
    bool history_disabled = false;
    int animation_frame_rate = 0;
    bool remote_fonts_disabled = false;
    CefString default_encoding;
    bool encoding_detector_enabled = false;
    bool javascript_disabled = false;
    bool javascript_open_windows_disallowed = false;
    bool javascript_close_windows_disallowed = false;
    bool javascript_access_clipboard_disallowed = false;
    bool dom_paste_disabled = false;
    bool caret_browsing_enabled = false;
    bool java_disabled = false;
    bool plugins_disabled = false;
    bool universal_access_from_file_urls_allowed = false;
    bool file_access_from_file_urls_allowed = false;
    bool web_security_disabled = false;
    bool xss_auditor_enabled = false;
    bool image_load_disabled = false;
    bool shrink_standalone_images_to_fit = false;
    bool site_specific_quirks_disabled = false;
    bool text_area_resize_disabled = false;
    bool page_cache_disabled = false;
    bool tab_to_links_disabled = false;
    bool hyperlink_auditing_disabled = false;
    bool user_style_sheet_enabled = false;
    CefString user_style_sheet_location;
    bool author_and_user_styles_disabled = false;
    bool local_storage_disabled = false;
    bool databases_disabled = false;
    bool application_cache_disabled = false;
    bool webgl_disabled = false;
    bool accelerated_compositing_enabled = false;
    bool accelerated_layers_disabled = false;
    bool accelerated_video_disabled = false;
    bool accelerated_2d_canvas_disabled = false;
    bool accelerated_painting_disabled = false;
    bool accelerated_filters_disabled = false;
    bool accelerated_plugins_disabled = false;
    bool developer_tools_disabled = false;
    bool fullscreen_enabled = false;
};

struct CefRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const CefRect&, const CefRect&) = default;
};

// Window styles the engine looks at.
inline constexpr std::uint32_t kCefWindowStyleChild = 0x40000000;
inline constexpr std::uint32_t kCefWindowStyleVisible = 0x10000000;

// Where and how a browser window is made. The parent is a window of the
// program's window framework; without one the browser gets a window of its own.
struct CefWindowInfo {
    CefWindowHandle parent_window = nullptr;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t style = 0;
    bool window_rendering_disabled = false;
    bool transparent_painting = false;

    void SetAsChild(CefWindowHandle parent, const CefRect& rect) {
        parent_window = parent;
        x = rect.x;
        y = rect.y;
        width = rect.width;
        height = rect.height;
        style = kCefWindowStyleChild | kCefWindowStyleVisible;
    }
    void SetAsOffScreen(CefWindowHandle parent) {
        parent_window = parent;
        window_rendering_disabled = true;
    }
    void SetTransparentPainting(bool transparent) { transparent_painting = transparent; }
};

struct CefProxyInfo {
    cef_proxy_type_t proxyType = PROXY_TYPE_DIRECT;
    CefString proxyList;
};

struct CefCookie {
    CefString name;
    CefString value;
    CefString domain;  // with a leading dot for a domain cookie
    CefString path;
    bool secure = false;
    bool httponly = false;
    bool has_expires = false;
    std::int64_t expires = 0;  // seconds since the Unix epoch
};
