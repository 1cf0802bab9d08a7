// The window framework in one include.
#pragma once

#include "platform/duilib/message_box.h"
#include "platform/duilib/rtf_reader.h"
#include "platform/duilib/shell_dialogs.h"
#include "platform/duilib/system_tray.h"
#include "platform/duilib/ui_builder.h"
#include "platform/duilib/ui_controls.h"
#include "platform/duilib/ui_list.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"
