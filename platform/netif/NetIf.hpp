#pragma once

#include <cstdint>
#include <vector>

// Hardware (link-layer) addresses of the machine's network interfaces, in
// interface index order. Loopback interfaces and addresses that are empty or
// all zero are left out. An empty result when the table cannot be read.
// Any thread.
std::vector<std::vector<uint8_t>> GetAdapterHardwareAddresses();
