/*
 * Makes an HTTP client stream for a track request and connects it. The stream counts as readable
 * only when the GET succeeds with status 200.
 */
#include "service/control/AudioStreamOpener.hpp"

#include "service/net/HttpHelpers.hpp"

std::unique_ptr<TStream> THttpAudioStreamOpener::Create(const TAudioRequest& request)
{
    auto http = std::make_unique<TClientHttpStream>(32768);
    http->ReadToClose = true;
    http->ReadTimeout = ReadTimeout;
    http->HeadTimeout = HeadTimeout;
    http->RequestHeaders = request.Headers;
    return http;
}

bool THttpAudioStreamOpener::Connect(TStream& stream, const TAudioRequest& request)
{
    auto& http = static_cast<TClientHttpStream&>(stream);
    return http.Get(request.Url, false) && http.StatusCode == 200;
}
