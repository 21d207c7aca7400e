"""The media classes of the pose-estimation client, on real .avi files."""

import threading

import cv2
import numpy as np
import pytest
import requests
from peers.videos import box_of, boxes_drawn, frame_picture, read_frames

from vantu.computer_vision.pose_estimation.utils import Image, URLImage, Video


def test_a_video_counts_its_frames_and_hands_them_out_in_order(make_video):
    video = Video(make_video(frames=4))
    assert video.frames_count == 4
    handed = [video.process([box_of(i)], 0.25, i % 2 == 1) for i in range(4)]
    for i, (frame, detections) in enumerate(handed):
        assert detections == [box_of(i)]
        assert boxes_drawn(frame) == ([i] if i % 2 == 1 else [])
        assert abs(int(frame[2, 2, 0]) - int(frame_picture(i)[2, 2, 0])) < 8
    assert video.process([], 0.25, True) == (None, [])


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError), (b"not a video", ValueError)])
def test_a_video_that_cannot_be_read_is_refused(tmp_path, content, error):
    path = tmp_path / "clip.avi"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match="clip.avi"):
        Video(path)


def render(video, output, draws, finish, log_progress=False):
    """Start rendering, feed ``draws`` from another thread (as the Socket.IO
    client does), then end with ``finish`` ("close" or "abort")."""
    video.start("cv", "pose", "posenet", str(output), log_progress, 0.25)
    feeder = threading.Thread(target=lambda: [video.draw([box_of(i)]) for i in range(draws)])
    feeder.start()
    feeder.join()
    getattr(video, finish)()
    return read_frames(output)


def test_close_finishes_the_file_with_each_frame_drawn_in_place(make_video, tmp_path):
    video = Video(make_video(frames=5))
    assert not video.drawing_thread.is_alive()
    frames = render(video, tmp_path / "out.avi", draws=5, finish="close")
    assert not video.drawing_thread.is_alive()
    assert [boxes_drawn(f) for f in frames] == [[0], [1], [2], [3], [4]]


def test_detections_beyond_the_last_frame_are_dropped(make_video, tmp_path):
    video = Video(make_video(frames=2))
    frames = render(video, tmp_path / "out.avi", draws=4, finish="close")
    assert [boxes_drawn(f) for f in frames] == [[0], [1]]
    video.draw([box_of(3)])  # nothing runs any more: ignored


def test_abort_from_another_thread_leaves_a_readable_file_of_the_frames_drawn(make_video, tmp_path):
    video = Video(make_video(frames=8))
    video.start("cv", "pose", "posenet", str(tmp_path / "out.avi"), False, 0.25)
    for i in range(3):
        video.draw([box_of(i)])
    aborter = threading.Thread(target=video.abort)
    aborter.start()
    aborter.join(10)
    assert not aborter.is_alive() and not video.drawing_thread.is_alive()
    frames = read_frames(tmp_path / "out.avi")
    assert len(frames) <= 3
    assert [boxes_drawn(f) for f in frames] == [[i] for i in range(len(frames))]
    video.close()  # after the end: nothing to do


def test_progress_lines_name_the_algorithm_and_count_the_frames(make_video, tmp_path, capsys):
    render(Video(make_video(frames=2)), tmp_path / "out.avi", draws=2, finish="close", log_progress=True)
    assert capsys.readouterr().out.splitlines() == ["posenet rendered frame 1 of 2", "posenet rendered frame 2 of 2"]


def test_rendering_into_a_missing_folder_fails_at_start(make_video, tmp_path):
    video = Video(make_video(frames=2))
    with pytest.raises(ValueError, match="couldn't write the video"):
        video.start("cv", "pose", "posenet", str(tmp_path / "no" / "out.avi"), False, 0.25)
    assert not video.drawing_thread.is_alive()


def test_an_image_keeps_its_path_as_text(tmp_path):
    path = tmp_path / "a.png"
    cv2.imwrite(str(path), frame_picture(1))
    image = Image(path)
    assert image.path == str(path)
    assert image.read().shape == frame_picture(1).shape


def test_an_url_image_is_a_local_copy_of_the_answer(peer, tmp_path):
    ok, png = cv2.imencode(".png", frame_picture(2))
    peer.files["/files/a.png"] = png.tobytes()
    peer.files["/files/text.png"] = b"hello"
    image = URLImage(peer.url + "/files/a.png?token=secret", folder=tmp_path)
    assert isinstance(image, Image) and image.path.startswith(str(tmp_path)) and image.path.endswith(".png")
    assert "secret" not in image.path
    assert np.array_equal(image.read(), frame_picture(2))
    image.delete()
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="is not an image"):
        URLImage(peer.url + "/files/text.png", folder=tmp_path)
    with pytest.raises(requests.HTTPError):
        URLImage(peer.url + "/files/missing.png", folder=tmp_path)
    assert list(tmp_path.iterdir()) == []
