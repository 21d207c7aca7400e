"""Tiny models for the OCR reader tests, made on this machine (nothing is
fetched from a hub): keras-ocr weights whose detector and recogniser give
known answers, and a TrOCR-shaped model that always writes the same words."""

import hashlib

# Debian's fonts-dejavu-core; Pillow finds it among the system fonts.
FONT = "DejaVuSans.ttf"


def sha256_of(path):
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
        VisionEncoderDecoderConfig,
        VisionEncoderDecoderModel,
        ViTConfig,
        ViTImageProcessor,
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
