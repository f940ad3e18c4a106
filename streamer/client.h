// One viewer session.
#pragma once

#include <shared_mutex>

class Client {
public:
    // Track-open state; only Ready clients receive samples.
    enum class State : int {
        Waiting = 0,          // no track open yet
        WaitingForVideo = 1,  // audio open, video not
        WaitingForAudio = 2,  // video open, audio not
        Ready = 3,            // both open
    };

    void setState(State value);
    State getState();

private:
    std::shared_mutex mutex;  // guards state only
    State state = State::Waiting;
};

// "Waiting", "WaitingForVideo", "WaitingForAudio", "Ready"; "Waiting" for any other value.
const char* clientStateText(Client::State state);
