/*
 * Builds the player's test media by shelling out to ffmpeg; its output is discarded, and only its
 * exit status decides success. make writes the subtitle and noise files itself, then encodes the
 * short film and the long film. makeNumbered encodes the numbered film and then decodes it back to
 * raw pictures, so its second command needs the first command's file. The paths are stored on the
 * object before any command runs.
 */
#include "TestMedia.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

const char* const SUBTITLES =
    "1\n00:00:00,000 --> 00:00:02,500\nVelmo subtitle\n\n";

// Any nonzero status from system counts as failure, including a shell that could not run the
// command; error is written only in that case.
bool run(const std::string& command, std::string& error) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0)
        error = "failed (" + std::to_string(status) + "): " + command;
    return status == 0;
}

} // namespace

bool TestMedia::make(const std::string& folder, std::string& error) {
    // folder is joined with no separator, so it must end with one.
    film = folder + "film.mkv";
    longFilm = folder + "long.mkv";
    notMedia = folder + "not-media.bin";
    const std::string subtitles = folder + "film.srt";
    std::ofstream(subtitles) << SUBTITLES;

    std::ofstream noise(notMedia, std::ios::binary);
    // A fixed seed gives the same 64 KiB of bytes on every run.
    std::mt19937 random(20261214);
    for (int i = 0; i < 64 * 1024; ++i)
        noise.put(static_cast<char>(random() & 0xff));
    noise.close();

    const std::string ffmpeg = "ffmpeg -nostdin -y -v error ";
    const std::string pattern = "-f lavfi -i testsrc2=size=160x90:rate=25:duration=";
    // The second encode runs only when the first succeeded, so error names the first failure.
    return run(ffmpeg + pattern + "3 -f lavfi -i sine=frequency=440:duration=3 " +
                   "-f lavfi -i sine=frequency=880:duration=3 -i " + subtitles +
                   " -map 0:v -map 1:a -map 2:a -map 3:s -c:v mpeg4 -q:v 6 -c:a mp2 -b:a 64k -c:s srt"
                   " -metadata title='Velmo test film' -metadata:s:a:0 language=eng"
                   " -metadata:s:a:1 language=fre -metadata:s:s:0 language=eng " +
                   film,
               error) &&
           run(ffmpeg + pattern + "8 -f lavfi -i sine=frequency=440:duration=8 " +
                   "-map 0:v -map 1:a -c:v mpeg4 -b:v 100k -maxrate 100k -bufsize 50k -c:a mp2 -b:a 128k"
                   " -reserve_index_space 8192 " +
                   longFilm,
               error);
}

std::string TestMedia::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TestMedia::makeNumbered(const std::string& folder, std::string& error) {
    numberedFilm = folder + "numbered.mkv";
    numberedPictures = folder + "numbered.rgb";
    const std::string size = std::to_string(NUMBERED_WIDTH) + "x" + std::to_string(NUMBERED_HEIGHT);
    const std::string block = std::to_string(NUMBERED_BLOCK_WIDTH);
    const std::string band = std::to_string(NUMBERED_BAND_HEIGHT);
    // 300 frames at 25 a second gives 12 seconds.
    const std::string seconds = std::to_string(NUMBERED_FRAMES / 25);
    // The band: luma 16 or 235 by bit floor(X / block) of the frame number
    // N, no colour; the test pattern below it.
    const std::string numbering = "format=yuv420p,geq=lum='if(lt(Y," + band + "),16+219*mod(floor(N/pow(2,floor(X/" +
                                  block + "))),2),lum(X,Y))':cb='if(lt(Y," + band + "),128,cb(X,Y))':cr='if(lt(Y," +
                                  band + "),128,cr(X,Y))'";
    const std::string ffmpeg = "ffmpeg -nostdin -y -v error ";
    // Frame 5 is binary 101: the blocks at X 0–31 and 64–95 get luma 235, and the one at 32–63
    // gets 16. The raw file holds 320×180×3 = 172800 bytes per picture, so picture k starts at
    // k×172800.
    return run(ffmpeg + "-f lavfi -i \"testsrc2=size=" + size + ":rate=25:duration=" + seconds + "," + numbering +
                   "\" -f lavfi -i sine=frequency=440:duration=" + seconds +
                   " -c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -b:v 500k -maxrate 500k"
                   " -bufsize 250k -c:a aac -b:a 64k " +
                   numberedFilm,
               error) &&
           run(ffmpeg + "-i " + numberedFilm + " -an -vsync passthrough -f rawvideo -pix_fmt rgb24 " + numberedPictures, error);
}
