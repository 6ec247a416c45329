"""The main job: loads the module on a generated model folder and frames."""
import mivra

print("mivra loaded from", mivra.__file__)
