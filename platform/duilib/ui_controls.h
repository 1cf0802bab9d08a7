// The framework's own controls: labels, text, buttons, options, check boxes,
// progress bars, edits, rich edits, lists and a host for a foreign widget.
#pragma once

#include <QPointer>

#include "platform/duilib/ui_control.h"

class QLineEdit;
class QTextEdit;

namespace DuiLib {

class CLabelUI : public CControlUI {
public:
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    SIZE EstimateSize(SIZE szAvailable) override;
    DWORD GetDisabledTextColor() const;
    void SetDisabledTextColor(DWORD dwColor);
};

// A label whose text wraps over several lines.
class CTextUI : public CLabelUI {
public:
    CTextUI();
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
};

class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;
    bool Activate() override;
    void SetEnabled(bool bEnable = true) override;
    void DoEvent(TEventUI& event) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(QPainter& painter) override;
    void PaintText(QPainter& painter) override;

    CDuiString GetNormalImage() const;
    void SetNormalImage(LPCTSTR pStrImage);
    CDuiString GetHotImage() const;
    void SetHotImage(LPCTSTR pStrImage);
    CDuiString GetPushedImage() const;
    void SetPushedImage(LPCTSTR pStrImage);
    CDuiString GetFocusedImage() const;
    void SetFocusedImage(LPCTSTR pStrImage);
    CDuiString GetDisabledImage() const;
    void SetDisabledImage(LPCTSTR pStrImage);
    void SetHotTextColor(DWORD dwColor);
    void SetPushedTextColor(DWORD dwColor);
    void SetHotBkColor(DWORD dwColor);
    UINT GetButtonState() const;

protected:
    UINT m_uButtonState = 0;
    CDuiString m_sNormalImage;
    CDuiString m_sHotImage;
    CDuiString m_sPushedImage;
    CDuiString m_sFocusedImage;
    CDuiString m_sDisabledImage;
    DWORD m_dwHotTextColor = 0;
    DWORD m_dwPushedTextColor = 0;
    DWORD m_dwHotBkColor = 0;
};

class COptionUI : public CButtonUI {
public:
    ~COptionUI() override;
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit = true) override;
    bool Activate() override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(QPainter& painter) override;
    void PaintText(QPainter& painter) override;

    CDuiString GetGroup() const;
    void SetGroup(LPCTSTR pStrGroupName);
    bool IsSelected() const;
    // Selects or clears; selecting clears the others of the group and sends
    // "selectchanged" when the state changed.
    virtual void Selected(bool bSelected);
    CDuiString GetSelectedImage() const;
    void SetSelectedImage(LPCTSTR pStrImage);
    void SetSelectedHotImage(LPCTSTR pStrImage);
    void SetSelectedTextColor(DWORD dwColor);
    void SetSelectedBkColor(DWORD dwColor);

protected:
    bool m_bSelected = false;
    CDuiString m_sGroupName;
    CDuiString m_sSelectedImage;
    CDuiString m_sSelectedHotImage;
    DWORD m_dwSelectedTextColor = 0;
    DWORD m_dwSelectedBkColor = 0;
};

class CCheckBoxUI : public COptionUI {
public:
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetCheck(bool bCheck);
    bool GetCheck() const;
};

class CProgressUI : public CLabelUI {
public:
    CProgressUI();
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void PaintStatusImage(QPainter& painter) override;

    bool IsHorizontal() const;
    void SetHorizontal(bool bHorizontal = true);
    int GetMinValue() const;
    void SetMinValue(int nMin);
    int GetMaxValue() const;
    void SetMaxValue(int nMax);
    int GetValue() const;
    void SetValue(int nValue);
    CDuiString GetForeImage() const;
    void SetForeImage(LPCTSTR pStrImage);
    void SetForeColor(DWORD dwColor);

protected:
    bool m_bHorizontal = true;
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nValue = 0;
    CDuiString m_sForeImage;
    DWORD m_dwForeColor = 0;
};

// A one-line text edit; the text is kept in the model and shown by a native
// line edit. Enter sends "return", typing sends "textchanged".
class CEditUI : public CLabelUI {
public:
    CEditUI();
    ~CEditUI() override;
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    UINT GetControlFlags() const override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void DoEvent(TEventUI& event) override;
    void PaintText(QPainter& painter) override;
    void SyncView(QWidget* host) override;
    void DropView() override;
    void SetFocus() override;

    void SetPasswordMode(bool bPasswordMode);
    bool IsPasswordMode() const;
    void SetPasswordChar(TCHAR cPasswordChar);
    void SetReadOnly(bool bReadOnly);
    bool IsReadOnly() const;
    void SetMaxChar(UINT uMax);
    UINT GetMaxChar() const;
    void SetNumberOnly(bool bNumberOnly);
    // The native view (GUI thread), or null before the window shows it.
    QLineEdit* GetNativeEdit() const;

protected:
    void OnUserEdit(const CDuiString& text);
    bool m_bPasswordMode = false;
    bool m_bReadOnly = false;
    bool m_bNumberOnly = false;
    UINT m_uMaxChar = 255;
    QPointer<QLineEdit> m_view;
    bool m_bWantFocus = false;
};

// Multi-line text; StreamIn reads plain text or RTF.
class CRichEditUI : public CControlUI {
public:
    CRichEditUI();
    ~CRichEditUI() override;
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    void SetText(LPCTSTR pstrText) override;
    void PaintText(QPainter& painter) override;
    void SyncView(QWidget* host) override;
    void DropView() override;

    // nFormat SF_TEXT or SF_RTF (text in the programs' code page); the
    // callback is asked for bytes until it gives none. Returns the number of
    // bytes read, or 0 with es.dwError set when the callback failed.
    long StreamIn(int nFormat, EDITSTREAM& es);
    void SetReadOnly(bool bReadOnly);
    bool IsReadOnly() const;
    QTextEdit* GetNativeEdit() const;

protected:
    bool m_bReadOnly = false;
    bool m_bWordWrap = true;
    unsigned m_uTextSerial = 1;
    unsigned m_uViewSerial = 0;
    QPointer<QTextEdit> m_view;
};

// Hosts a widget made outside the framework (an embedded browser view, for
// one): the widget is put into the window and kept on the control's
// rectangle, shown while the control is visible. The control owns it.
class CNativeControlUI : public CControlUI {
public:
    ~CNativeControlUI() override;
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    // May be called from any thread; the widget must belong to the GUI thread.
    void SetWidget(QWidget* widget);
    QWidget* GetWidget() const;
    void SyncView(QWidget* host) override;
    void DropView() override;

protected:
    QPointer<QWidget> m_widget;
};

}  // namespace DuiLib
