#include "clients/http/HeldAnswer.h"

#include "clients/http/HTTPConnection.h"

void HeldAnswer::give(const Fill& aFill) const {
    // The connection clears what the handle points at when it is deleted,
    // on this same thread: a live handle is a live connection.
    const std::shared_ptr<HTTPConnection*> alive = connection.lock();
    if (alive && *alive)
        (*alive)->answerHeld(number, aFill);
}
