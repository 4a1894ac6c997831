"""Frame sources, containers and compositing of video-based avatars."""
