/*
 * Supplies the objects behind CefRequest and CefDragData, which callers get only through the two
 * factory functions at the end. A request can be changed after it is made and may pass between
 * threads, so its accessors go through one pair of helpers that copy text under a mutex. Drag data
 * is fixed by its constructor and is read without a lock.
 */
#include "platform/cef/cef_request.h"

#include <mutex>

#include "platform/cef/cef_client.h"

namespace {

class RequestImpl : public CefRequest {
public:
    CefString GetURL() override { return Get(url_); }
    void SetURL(const CefString& url) override { Set(url_, url); }
    CefString GetMethod() override { return Get(method_); }
    void SetMethod(const CefString& method) override { Set(method_, method); }
    CefString GetFirstPartyForCookies() override { return Get(first_party_); }
    void SetFirstPartyForCookies(const CefString& url) override { Set(first_party_, url); }
    CefString GetInitiator() override { return Get(initiator_); }
    void SetInitiator(const CefString& origin) override { Set(initiator_, origin); }
    CefString GetRedirectOrigin() override { return Get(redirect_origin_); }
    void SetRedirectOrigin(const CefString& origin) override { Set(redirect_origin_, origin); }

private:
    // Returns a copy made while the lock is held, so the caller never keeps a reference to text
    // that another thread may be replacing. The lock covers one field at a time: reading URL and
    // method takes two calls, and a writer can come between them.
    CefString Get(const CefString& field) {
        std::lock_guard lock(mutex_);
        return field;
    }
    void Set(CefString& field, const CefString& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }

    std::mutex mutex_;
    CefString url_;
    CefString method_ = "GET";
    CefString first_party_;
    CefString initiator_;
    CefString redirect_origin_;
    IMPLEMENT_REFCOUNTING(RequestImpl);
};

class DragDataImpl : public CefDragData {
public:
    DragDataImpl(bool is_link, bool is_fragment, bool is_file, CefString link_url,
                 CefString file_name, CefString fragment_text)
        : is_link_(is_link),
          is_fragment_(is_fragment),
          is_file_(is_file),
          link_url_(std::move(link_url)),
          file_name_(std::move(file_name)),
          fragment_text_(std::move(fragment_text)) {}

    bool IsLink() override { return is_link_; }
    bool IsFragment() override { return is_fragment_; }
    bool IsFile() override { return is_file_; }
    CefString GetLinkURL() override { return link_url_; }
    CefString GetFragmentText() override { return fragment_text_; }
    CefString GetFileName() override { return file_name_; }
    // The extension includes its dot and is the last one only: "a/b.tar.gz" gives ".gz". A dot
    // that belongs to a folder does not count: in "dir.d/file" the dot at 3 lies before the slash
    // at 5, so the answer is empty.
    CefString GetFileExtension() override {
        const std::string name = file_name_.ToString();
        const std::size_t slash = name.find_last_of('/');
        const std::size_t dot = name.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
        return name.substr(dot);
    }

private:
    const bool is_link_;
    const bool is_fragment_;
    const bool is_file_;
    const CefString link_url_;
    const CefString file_name_;
    const CefString fragment_text_;
    IMPLEMENT_REFCOUNTING(DragDataImpl);
};

}  // namespace

CefRefPtr<CefRequest> CefRequest::CreateRequest() { return new RequestImpl(); }

CefRefPtr<CefDragData> CefDragData::Create(bool is_link, bool is_fragment, bool is_file,
                                           const CefString& link_url, const CefString& file_name,
                                           const CefString& fragment_text) {
    return new DragDataImpl(is_link, is_fragment, is_file, link_url, file_name, fragment_text);
}
