#pragma once
// The update policy's choice, from what is known, with no I/O: whether to
// start the installed release, install the offered one, or fall back.

#include "updater/release.hpp"

#include <functional>

namespace ostrelin {

enum class Choice {
    up_to_date,      // the offered release is the installed one, intact: start it
    install,         // a newer release is offered: install it, then start it
    repair,          // the installed release is offered again but damaged: install it again
    skip_failed,     // the offered release is the one that last failed: start the installed one
    refuse_rollback, // the offered serial is below the installed one
    refuse_changed,  // the installed serial is offered with another body
    fall_back,       // nothing usable was offered: start the intact installed release
    nothing,         // nothing usable was offered and nothing intact is installed
};

struct Situation {
    // The active record; none before the first release has come up.
    const Release* active = nullptr;
    // The failed record (a JSON object); none when there is none to go by.
    const Json* failed = nullptr;
    // The verified release that the service offers; none when the service
    // could not be reached, its document was refused, or the offer was
    // refused or could not be installed.
    const Release* offered = nullptr;
    // Whether the active release's files are intact. It reads the whole
    // release, so it is asked only where the answer decides; its errors pass
    // through.
    std::function<bool()> intact;
};

Choice decide(const Situation& situation);

// The message of a refusal (refuse_rollback, refuse_changed).
const char* refusal(Choice choice);

} // namespace ostrelin
