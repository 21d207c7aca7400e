"""Fixtures of the OCR reader tests: text images drawn with Pillow, and the
tiny models the medium and large readers load, made here at the start of
the session (nothing is fetched from a hub)."""

import hashlib
import os
import shutil

import pytest

# Before transformers is first imported: a missing model is then an error at
# once, not a hub query.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


@pytest.fixture(scope="session")
def draw():
    """draw(width, height, [(x, y, text), ...]) -> an RGB numpy image with
    the texts in black on white, in a clear 40-pixel font."""
    np = pytest.importorskip("numpy")
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.truetype(FONT, 40)

    def render(width, height, texts=()):
        image = Image.new("RGB", (width, height), "white")
        pen = ImageDraw.Draw(image)
        for x, y, text in texts:
            pen.text((x, y), text, fill="black", font=font)
        return np.array(image)

    return render


def _sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# The word every box reads as, and how sure the detector is that the whole
# image is one box (above keras-ocr's thresholds; below them it finds none).
MEDIUM_WORD = "v"
SURE = 1.0
NOTHING = -1.0


def set_detector_score(detector, score):
    """Make the detector's text map `score` everywhere, whatever the image,
    and its link map nothing, so that it finds the whole image as one box
    (a score above its thresholds) or no box at all (below)."""
    layer = detector.model.get_layer("conv_cls.8")
    kernel, bias = layer.get_weights()
    kernel[:] = 0
    bias[:] = [score, -1.0]
    layer.set_weights([kernel, bias])


@pytest.fixture(scope="session")
def keras_ocr_weights(tmp_path_factory):
    """Weights for keras-ocr's detector and recogniser, made with the real
    models built without weights and saved under the file names of the
    pretrained ones; keras-ocr's download-and-verify step is pointed at them
    (file URLs, their own sha256, a cache folder of the session's), so the
    no-argument constructors fetch and check these files.

    The detector sees every image as one word box; the recogniser reads
    every box as MEDIUM_WORD."""
    keras_ocr = pytest.importorskip("keras_ocr")
    from keras_ocr import detection, recognition

    source = tmp_path_factory.mktemp("keras-ocr-weights")
    detector_entry = dict(detection.PRETRAINED_WEIGHTS[("clovaai_general", False)])
    recognizer_entry = dict(recognition.PRETRAINED_WEIGHTS["kurapan"]["weights"]["top"])

    detector = detection.Detector(weights=None)
    set_detector_score(detector, SURE)
    detector_file = source / detector_entry["filename"]
    detector.model.save_weights(str(detector_file))

    recognizer = recognition.Recognizer(weights=None, alphabet=recognition.DEFAULT_ALPHABET)
    layer = recognizer.model.get_layer("fc_12")
    kernel, bias = layer.get_weights()
    kernel[:] = 0
    bias[:] = 0
    bias[recognizer.alphabet.index(MEDIUM_WORD)] = 10.0
    layer.set_weights([kernel, bias])
    recognizer_file = source / recognizer_entry["filename"]
    recognizer.model.save_weights(str(recognizer_file))

    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KERAS_OCR_CACHE_DIR", str(tmp_path_factory.mktemp("keras-ocr-cache")))
        for entry, file in ((detector_entry, detector_file), (recognizer_entry, recognizer_file)):
            entry.update(url=file.as_uri(), sha256=_sha256(file))
        patch.setitem(detection.PRETRAINED_WEIGHTS, ("clovaai_general", False), detector_entry)
        patch.setitem(recognition.PRETRAINED_WEIGHTS["kurapan"]["weights"], "top", recognizer_entry)
        yield keras_ocr


# Every token the tiny TrOCR model generates, and how many.
LARGE_WORD = "hello"
LARGE_TOKENS = 2
LARGE_TEXT = " ".join([LARGE_WORD] * LARGE_TOKENS)

TROCR_IDS = (
    "microsoft/trocr-small-printed",
    "microsoft/trocr-small-handwritten",
    "microsoft/trocr-base-str",
    "microsoft/trocr-large-str",
)


def make_trocr(folder):
    """Save a TrOCR-shaped model (a one-layer ViT encoder and TrOCR decoder,
    random but for the last layer, which makes every generated token
    LARGE_WORD), a word-level tokenizer and an image processor into
    `folder`, as safetensors."""
    import torch
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import (
        PreTrainedTokenizerFast,
        TrOCRConfig,
        TrOCRProcessor,
        ViTConfig,
        ViTImageProcessor,
        VisionEncoderDecoderConfig,
        VisionEncoderDecoderModel,
    )

    torch.manual_seed(0)
    vocabulary = ["<s>", "<pad>", "</s>", "<unk>", LARGE_WORD, "world"]
    words = Tokenizer(models.WordLevel({w: i for i, w in enumerate(vocabulary)}, unk_token="<unk>"))
    words.pre_tokenizer = pre_tokenizers.Whitespace()
    tokenizer = PreTrainedTokenizerFast(
        tokenizer_object=words, bos_token="<s>", pad_token="<pad>", eos_token="</s>", unk_token="<unk>"
    )
    processor = TrOCRProcessor(image_processor=ViTImageProcessor(size={"height": 32, "width": 32}), tokenizer=tokenizer)

    encoder = ViTConfig(
        hidden_size=16, num_hidden_layers=1, num_attention_heads=2, intermediate_size=32, image_size=32, patch_size=16
    )
    decoder = TrOCRConfig(
        vocab_size=len(vocabulary),
        d_model=16,
        decoder_layers=1,
        decoder_attention_heads=2,
        decoder_ffn_dim=32,
        max_position_embeddings=32,
        bos_token_id=0,
        pad_token_id=1,
        eos_token_id=2,
        decoder_start_token_id=0,
    )
    model = VisionEncoderDecoderModel(config=VisionEncoderDecoderConfig.from_encoder_decoder_configs(encoder, decoder))
    for settings in (model.config, model.generation_config):
        settings.decoder_start_token_id, settings.pad_token_id, settings.eos_token_id = 0, 1, 2
    model.generation_config.min_new_tokens = LARGE_TOKENS
    model.generation_config.max_new_tokens = LARGE_TOKENS
    # The decoder's last hidden state is one fixed vector, which only the
    # chosen word's output row matches.
    with torch.no_grad():
        norm = model.decoder.model.decoder.layers[-1].final_layer_norm
        direction = torch.randn(16)
        norm.weight.zero_()
        norm.bias.copy_(direction)
        projection = model.decoder.output_projection.weight
        projection.zero_()
        projection[vocabulary.index(LARGE_WORD)] = direction
    processor.save_pretrained(folder)
    model.save_pretrained(folder)


@pytest.fixture(scope="session")
def trocr_models(tmp_path_factory):
    """A working folder holding a tiny TrOCR model under each hub id the
    tests load (as relative folders named like the ids)."""
    pytest.importorskip("transformers")
    root = tmp_path_factory.mktemp("trocr")
    make_trocr(root / TROCR_IDS[0])
    for model_id in TROCR_IDS[1:]:
        shutil.copytree(root / TROCR_IDS[0], root / model_id)
    return root


@pytest.fixture
def trocr_folder(trocr_models, monkeypatch):
    """Work in the folder of the tiny models, offline."""
    monkeypatch.chdir(trocr_models)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return trocr_models
