// The playhead's audio decoder: one thread per clip decodes up to four audio
// streams in lock step, one frame of each in turn, and marks every complete
// set in the set queue.

#include "media/PlayHead.h"

#include "shell/ThreadBody.h"

#include "shell/Log.h"
#include "shell/Utility.h"

#include <cmath>

int PlayHead::audio_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    NameThisThread("ph-audio");
    const int ret = RunThreadBody("PlayHead::audio_thread", [ph] { return ph->audio_thread_local(); });
    VideoState* vs = ph->clip;
    for (int i = 0; i < vs->nb_audStreams; i++) vs->audDecoders[i]->exited = true;
    return ret;
}

int PlayHead::audio_thread_local()
{
    VideoState* vs = clip;
    AVFrame* frame = av_frame_alloc();
    if (!frame) return AVERROR(ENOMEM);
    const int nb = vs->nb_audStreams;
    const int lastIndex = nb - 1;
    int failures;
    do {
        failures = 0;
        for (int i = 0; i < nb; i++) {
            Decoder* d = vs->audDecoders[i];
            int got = decoder_decode_frame(d, frame, nullptr);
            if (got < 0) {
                failures++;
                continue;
            }
            if (!got) continue;

            AVRational tb{1, frame->sample_rate > 0 ? frame->sample_rate : 1};
            Frame* af = frame_queue_peek_writable(vs->audSmpQueues[i]);
            if (!af) {
                av_frame_unref(frame);
                failures++;
                continue;
            }
            af->pts = (frame->pts == AV_NOPTS_VALUE) ? NAN : double(frame->pts) * av_q2d(tb);
            af->pos = frame->pkt_pos;
            af->serial = d->pkt_serial;
            af->duration = av_q2d(AVRational{frame->nb_samples, tb.den});
            af->uploaded = 0;
            double pts = af->pts;
            double dur = af->duration;
            int64_t pos = af->pos;
            av_frame_move_ref(af->frame, frame);
            frame_queue_push(vs->audSmpQueues[i]);

            if (mix_audio && i == lastIndex) {
                // A set entry holds no samples: it marks one more frame from every slot.
                Frame* res = frame_queue_peek_writable(&vs->resSampQ);
                if (!res) break;
                res->pts = pts;
                res->duration = dur;
                res->pos = pos;
                res->serial = d->pkt_serial;
                res->uploaded = 0;
                frame_queue_push(&vs->resSampQ);
            }
        }
    } while (failures < nb);
    av_frame_free(&frame);
    return 0;
}
