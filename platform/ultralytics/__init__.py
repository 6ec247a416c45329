"""Stand-in for the YOLO model runtime (filled in by the foundation work)."""


class YOLO:
    def __init__(self, path, *args, **kwargs):
        raise FileNotFoundError(path)
