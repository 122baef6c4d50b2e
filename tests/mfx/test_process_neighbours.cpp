// The engine shares its process, and libavcodec, with the host and other plug-ins: it must
// leave them their log callback, their messages and their own contexts' data.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "mfx_player.h"
#include "stream_tools.h"

namespace tessivar::mfxtest {
namespace {

// What reaches the process's log callback: the context each message came from, whether it is
// a codec context (told while the message is in hand: the context may be gone later) and its
// level.
struct Message {
  const void* object;
  bool codecContext;
  int level;
};
struct Heard {
  std::mutex mutex;
  std::vector<Message> messages;
};
Heard heard;

void Listen(void* object, int level, const char*, va_list) {
  const bool codecContext = object && *static_cast<const AVClass* const*>(object) == avcodec_get_class();
  std::lock_guard<std::mutex> lock(heard.mutex);
  heard.messages.push_back({object, codecContext, level});
}

// Another libavcodec user of the process decodes a damaged stream while the engine decodes it
// too (CTest runs each test in a process of its own, so the engine starts here for the first
// time, after the neighbour's callback is in place): its opaque data stays as it set it, its messages still come to its callback, and the
// engine's own contexts say nothing at any level a log shows.
TEST(ProcessNeighbours, AnotherDecoderKeepsItsDataAndItsMessages) {
  const std::vector<uint8_t> data = OverwriteEverySeventhPicture(ReadFile(StreamPath("avc_prog_closed.264")), MFX_CODEC_AVC);
  ASSERT_FALSE(data.empty());
  av_log_set_callback(Listen);

  uint32_t neighbourData = 0x5EED5EED;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* neighbour = avcodec_alloc_context3(codec);
  ASSERT_NE(neighbour, nullptr);
  neighbour->opaque = &neighbourData;
  neighbour->thread_count = 1;
  ASSERT_EQ(avcodec_open2(neighbour, codec, nullptr), 0);

  for (int threads : {0, 1}) {
    MfxPlayer player;
    player.SetDecoderThreads(static_cast<uint16_t>(threads));
    ASSERT_EQ(player.Prime(MFX_CODEC_AVC, data), MFX_ERR_NONE);
    EXPECT_FALSE(player.Play(data, 0, 65536).pictures.empty());
  }
  // The neighbour decodes the damaged stream in one packet after the engine has run.
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> padded(data);
  padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = padded.data();
  packet->size = static_cast<int>(data.size());
  avcodec_send_packet(neighbour, packet);
  avcodec_send_packet(neighbour, nullptr);
  while (avcodec_receive_frame(neighbour, frame) == 0) av_frame_unref(frame);
  av_log(neighbour, AV_LOG_ERROR, "the neighbour's own message\n");

  EXPECT_EQ(neighbourData, 0x5EED5EEDu);
  int neighbourMessages = 0, engineMessagesShown = 0;
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    for (const Message& message : heard.messages) {
      if (message.object == neighbour) ++neighbourMessages;
      else if (message.codecContext && message.level <= AV_LOG_TRACE) ++engineMessagesShown;
    }
  }
  EXPECT_GE(neighbourMessages, 1);
  EXPECT_EQ(engineMessagesShown, 0);

  av_log_set_callback(av_log_default_callback);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&neighbour);
}

}  // namespace
}  // namespace tessivar::mfxtest
