// The frame layout's "ComputerExamine" control: a container holding the skin's
// ComputerExamine.xml, or nothing when that layout cannot be built.
#pragma once

#include "platform/duilib/duilib.h"

class ComputerExamineUI : public DuiLib::CContainerUI {
public:
    ComputerExamineUI();
};
