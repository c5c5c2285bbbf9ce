#include "channels/IdlePicture.h"

std::atomic<IdlePicture::Choice> IdlePicture::setting{IdlePicture::kProtocol};
