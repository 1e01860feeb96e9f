/*
 * Reports root rights as an effective user id of zero.
 */
#include "platform/security/Security.hpp"

#include <unistd.h>

bool IsAdministrator()
{
    return ::geteuid() == 0;
}
