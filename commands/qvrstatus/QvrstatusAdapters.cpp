// The adapter listing (-a): each machine's adapters.
#include <algorithm>
#include <cstdlib>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

// Fills s for one machine. s can be used again for the next machine, as the old list is freed
// first; adapter_list must therefore be null or heap memory on entry.
void CreateAdapterStatusLong(QvMachine* m, ADAPTER_STATUS_LONG* s) {
    setText(s->name, m->name().data());
    // The adapters' description texts do not travel yet: an adapter's text
    // is its name.
    Vector<string> texts;
    // Keeps a name that several adapters share to one line: en0, en0 and ml0 give en0 and ml0, in
    // the order of first appearance.
    std::vector<std::string> seen;
    QvAdapterList& list = m->adapterList();
    QvAdapterList::cursor_t cur = nullptr;
    for (QvAdapter* a = list.next(cur); a != nullptr; a = list.next(cur)) {
        if (a->adapterName().empty()) continue;
        std::string text = a->adapterName().data();
        text += "\n";
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
        texts[texts.size()] = string(text.c_str());
    }
    std::free(s->adapter_list);
    s->adapter_list = VectorStringToChar3(&texts, 0);
}

// A null record asks for the separator line instead of a machine.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* s) {
    if (s == nullptr) {
        dprintfx(CmdMsg::Flags, M::Separator.set, M::Separator.number, M::Separator.text);
        return;
    }
    dprintfx(CmdMsg::PlainFlags, "%s\n", orEmpty(s->name));
    // A null list and an empty text both count as having no adapters.
    if (s->adapter_list != nullptr && s->adapter_list[0] != '\0')
        dprintfx(CmdMsg::PlainFlags, "%s\n", s->adapter_list);
    else
        dprintfx(CmdMsg::Flags, M::NoAdapters.set, M::NoAdapters.number, M::NoAdapters.text);
}
