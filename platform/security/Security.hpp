#pragma once

// True when the process may control the service: effective user id 0.
bool IsAdministrator();
