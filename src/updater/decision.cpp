// The update policy.

#include "updater/decision.hpp"

#include "updater/messages.hpp"

namespace ostrelin {

Choice decide(const Situation& now) {
    const Release* active = now.active;
    const Release* offered = now.offered;
    if (!offered) return active && now.intact() ? Choice::fall_back : Choice::nothing;

    if (active && offered->serial() < active->serial()) return Choice::refuse_rollback;

    // The release that last failed to come up is not tried again while the
    // installed one is intact.
    if (now.failed) {
        auto serial = now.failed->find("serial");
        if (serial != now.failed->end() && json::equal(*serial, offered->body.at("serial")) &&
            active && now.intact())
            return Choice::skip_failed;
    }

    if (!active || offered->serial() != active->serial()) return Choice::install;
    if (!json::equal(offered->body, active->body)) return Choice::refuse_changed;
    // The same body as the installed one, so the same files.
    return now.intact() ? Choice::up_to_date : Choice::repair;
}

const char* refusal(Choice choice) {
    return choice == Choice::refuse_rollback ? messages::ROLLBACK : messages::CHANGED;
}

} // namespace ostrelin
