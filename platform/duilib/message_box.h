// Message boxes, shown on the GUI thread whichever thread asks; the caller
// waits for the answer. Tests put a recorder in place of the real box.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/duilib/ui_base.h"

namespace DuiLib {

class IMessageBoxHost {
public:
    virtual ~IMessageBoxHost() = default;
    virtual int Show(HWND owner, const CDuiString& text, const CDuiString& caption, UINT type) = 0;
};

// MB_* flags in, IDOK / IDCANCEL / IDYES / IDNO ... out.
int MessageBox(HWND hWndOwner, LPCTSTR lpText, LPCTSTR lpCaption, UINT uType);

// Puts a stand-in in place of the real box (null restores it); returns the
// previous stand-in.
IMessageBoxHost* SetMessageBoxHost(IMessageBoxHost* host);

// Records every box and answers with the scripted codes in order, then with
// the box's first button (IDOK, IDYES, IDABORT or IDRETRY).
class CMessageBoxRecorder : public IMessageBoxHost {
public:
    struct Entry {
        HWND owner = nullptr;
        CDuiString text;
        CDuiString caption;
        UINT type = 0;
    };
    void Answer(int code);
    std::vector<Entry> Entries() const;
    int Show(HWND owner, const CDuiString& text, const CDuiString& caption, UINT type) override;

private:
    mutable std::mutex m_mutex;
    std::deque<int> m_answers;
    std::vector<Entry> m_entries;
};

}  // namespace DuiLib
