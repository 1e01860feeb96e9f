#pragma once

#include <string>
#include <vector>

// Replaces *list with the names of the wave-out devices in device-number order
// and returns the number of devices the layer reports; a device whose
// description cannot be read is left out of the list but still counted.
// Returns 0 for nullptr.
int EnumWaveOutDevices(std::vector<std::string>* list);
