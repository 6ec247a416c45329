"""Stand-in for the team classifier (filled in by the foundation work)."""


class TeamClassifier:
    def __init__(self, device="cpu", batch_size=32, model_name=None):
        self.device = device
        self.batch_size = batch_size
        self.model_name = model_name
