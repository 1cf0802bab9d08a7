// Builds a control tree from a layout in our XML dialect:
//
//   <Window size="400,300" caption="0,0,0,30" mininfo="300,200" roundcorner="4,4">
//     <Font name="Noto Sans CJK SC" size="14" bold="true" />      (font index 0)
//     <Default name="Button" value="textcolor=&quot;#FF000000&quot;" />
//     <VerticalLayout bkcolor="#FFF5F6F8" inset="8,8,8,8" childpadding="4">
//       <Label name="title" text="..." height="24" />
//       <Button name="okbtn" text="OK" width="80" normalimage="btn.png" />
//     </VerticalLayout>
//   </Window>
//
// Elements are control classes (Control, Container, VerticalLayout,
// HorizontalLayout, TabLayout, Label, Text, Button, Option, CheckBox,
// Progress, Edit, RichEdit, List, ListLabelElement, ListContainerElement,
// NativeControl) or classes
// the callback makes; attributes are the controls' SetAttribute names.
#pragma once

#include "platform/duilib/ui_control.h"

namespace DuiLib {

// Text made safe for an attribute value (either quote) or element text of a
// layout: markup characters become entities, line breaks and tabs character
// references, other control characters are dropped. For layouts built from
// outside data (names from a server).
CDuiString EscapeLayoutText(LPCTSTR text);

class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    // Makes the program's own control for a class name, or returns null.
    virtual CControlUI* CreateControl(LPCTSTR pstrClass) = 0;
};

class CDialogBuilder {
public:
    // xml: a layout text (starting with "<"), or a skin file name read through
    // CPaintManagerUI::LoadResource. type is accepted for compatibility.
    // Returns the root control, or null when the layout is missing or bad
    // (GetLastErrorMessage says why); nothing is left half attached.
    CControlUI* Create(STRINGorID xml, LPCTSTR type = nullptr,
                       IDialogBuilderCallback* pCallback = nullptr,
                       CPaintManagerUI* pManager = nullptr, CControlUI* pParent = nullptr);
    CDuiString GetLastErrorMessage() const { return m_sError; }

    // Makes one of the framework's controls by class name ("Button"), or null.
    static CControlUI* CreateBuiltinControl(LPCTSTR pstrClass);

private:
    CDuiString m_sError;
};

}  // namespace DuiLib
