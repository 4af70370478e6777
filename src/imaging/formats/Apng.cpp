// Composition of animated PNG frames into full-size images: disposal,
// blending and clipping to the canvas.
#include "Apng.h"

#include <algorithm>
#include <cstring>

#include "Pixels.h"

namespace imaging {

namespace {

// The APNG "over" operation: Ao = As + Ad (1 - As), C = (Cs As + Cd Ad (1 - As)) / Ao.
inline TColorFPRec Over(const TColorFPRec& S, const TColorFPRec& D) {
  const float A = S.A + D.A * (1 - S.A);
  TColorFPRec R{};
  if (A <= 0) return R;
  for (int I = 0; I < 3; ++I) R.Channels[I] = (S.Channels[I] * S.A + D.Channels[I] * D.A * (1 - S.A)) / A;
  R.A = A;
  return R;
}

// Draws the W x H top-left part of Src over Dst at (X, Y); the caller has
// clipped the rectangle to Dst. The 32-bit form works in integers on whole
// rows; other formats go through their floating-point pixel routines.
void BlendOver(const TImageData& Src, TImageData& Dst, int32_t X, int32_t Y, int32_t W, int32_t H) {
  const TImageFormatInfo* SInfo = FormatInfoTable()[Src.Format];
  const TImageFormatInfo* DInfo = FormatInfoTable()[Dst.Format];
  for (int32_t Row = 0; Row < H; ++Row) {
    const uint8_t* S = static_cast<const uint8_t*>(Src.Bits) + (int64_t(Row) * Src.Width) * SInfo->BytesPerPixel;
    uint8_t* D = static_cast<uint8_t*>(Dst.Bits) + (int64_t(Y + Row) * Dst.Width + X) * DInfo->BytesPerPixel;
    if (Src.Format == ifA8R8G8B8 && Dst.Format == ifA8R8G8B8) {
      for (int32_t I = 0; I < W; ++I, S += 4, D += 4) {
        const uint32_t As = S[3], Ad = D[3];
        if (As == 255 || Ad == 0) {
          std::memcpy(D, S, 4);
          continue;
        }
        if (As == 0) continue;
        // Products scaled by 255 * 255; rounded to nearest.
        const uint32_t Dw = Ad * (255 - As);
        const uint32_t Ao = As * 255 + Dw;
        for (int C = 0; C < 3; ++C) D[C] = uint8_t((S[C] * As * 255 + D[C] * Dw + Ao / 2) / Ao);
        D[3] = uint8_t((Ao + 127) / 255);
      }
    } else {
      for (int32_t I = 0; I < W; ++I, S += SInfo->BytesPerPixel, D += DInfo->BytesPerPixel) {
        const TColorFPRec Sc = SInfo->GetPixelFP(S, SInfo, Src.Palette);
        const TColorFPRec Dc = DInfo->GetPixelFP(D, DInfo, Dst.Palette);
        DInfo->SetPixelFP(D, DInfo, Dst.Palette, Over(Sc, Dc));
      }
    }
  }
}

}  // namespace

std::string AnimationFault(const TNGFileLoader& Loader) {
  const TAnimationChunks& A = Loader.Animation;
  const TIHDR& IHDR = Loader.Frames[0]->IHDR;
  if (A.ControlChunks > 1) return "it has more than one animation control chunk";
  if (A.ControlAfterData) return "its animation control chunk comes after the image data";
  // Four-byte numbers of the format stop at 2^31 - 1; no count is 0.
  if (Loader.acTL.NumFrames == 0 || Loader.acTL.NumFrames > uint32_t(INT32_MAX))
    return FormatText("its animation control chunk counts %d frames", {int64_t(Loader.acTL.NumFrames)});
  if (A.FrameControls != int64_t(Loader.acTL.NumFrames))
    return FormatText("its animation control chunk counts %d frames, but %d frame control chunks follow",
                      {int64_t(Loader.acTL.NumFrames), A.FrameControls});
  for (size_t I = 0; I < A.Sequence.size(); ++I)
    if (A.Sequence[I] != I)
      return FormatText("its frame chunks are numbered out of sequence (%d where %d belongs)",
                        {int64_t(A.Sequence[I]), int64_t(I)});
  if (A.DataWithoutControl) return "it has frame data without its frame control chunk";
  if (A.ImageDataAfterFrames) return "its image data continues after a later frame's control chunk";
  for (size_t I = 0; I < Loader.Frames.size(); ++I) {
    const TFrameInfo& F = *Loader.Frames[I];
    if (!F.HasfcTL) continue;
    const TfcTL& C = F.fcTL;
    const bool Default = I == 0;
    if (!Default && !F.HasFrameData) return FormatText("frame %d has no frame data", {int64_t(I)});
    if (C.Width == 0 || C.Height == 0 || C.XOffset > IHDR.Width || C.Width > IHDR.Width - C.XOffset ||
        C.YOffset > IHDR.Height || C.Height > IHDR.Height - C.YOffset)
      return FormatText("frame %d (%dx%d at %d,%d) does not lie inside the %dx%d canvas",
                        {int64_t(I), int64_t(C.Width), int64_t(C.Height), int64_t(C.XOffset), int64_t(C.YOffset),
                         int64_t(IHDR.Width), int64_t(IHDR.Height)});
    if (Default && (C.XOffset != 0 || C.YOffset != 0 || C.Width != IHDR.Width || C.Height != IHDR.Height))
      return "the frame of the default image is not the whole canvas";
    if (C.DisposeOp > 2 || C.BlendOp > 1)
      return FormatText("frame %d has dispose operation %d and blend operation %d",
                        {int64_t(I), int64_t(C.DisposeOp), int64_t(C.BlendOp)});
  }
  return "";
}

void KeepDefaultImage(TNGFileLoader& Loader) {
  Loader.Frames.resize(1);
  TFrameInfo& Image = *Loader.Frames[0];
  Image.HasfcTL = false;
  Image.fcTL = TfcTL{};
  Image.FrameWidth = int32_t(Image.IHDR.Width);
  Image.FrameHeight = int32_t(Image.IHDR.Height);
  Loader.FileType = ngPNG;
}

void TAPNGAnimator::Animate(TDynImageDataArray& Images, const TacTL& acTL, const TIHDR& IHDR,
                            const std::vector<std::unique_ptr<TFrameInfo>>& Frames) {
  const int32_t Width = int32_t(IHDR.Width), Height = int32_t(IHDR.Height);
  bool Needed = int64_t(Frames.size()) != int64_t(acTL.NumFrames);
  for (const auto& F : Frames) {
    const int D = F->fcTL.DisposeOp, B = F->fcTL.BlendOp;
    if (F->FrameWidth != Width || F->FrameHeight != Height) Needed = true;
    if (!((D == 0 && B == 0) || (D == 1 && B == 0) || (D == 1 && B == 1))) Needed = true;
  }
  if (!Needed || Images.empty() || Width <= 0 || Height <= 0) return;

  size_t First = 0;
  // A lone default image stays, even when the control chunk counts no frame.
  if (Frames.size() > 1 && int64_t(Frames.size()) == int64_t(acTL.NumFrames) + 1 && !Frames[0]->HasfcTL) {
    First = 1;
    DisposeImageData(Images[0]);
  }
  // The canvas cannot blend into an indexed image, and a blended pixel need
  // not be in the palette anyway: such an animation is composed in 32 bits.
  const TImageFormatInfo* FirstInfo = GetFormatInfo(Images[First].Format);
  const bool Blends = std::any_of(Frames.begin() + First, Frames.end(), [](const auto& F) { return F->fcTL.BlendOp != 0; });
  if (FirstInfo != nullptr && FirstInfo->IsIndexed && Blends) {
    CheckReadBudget("PNG", Width, Height, ifA8R8G8B8, int64_t(Frames.size() - First));
    for (size_t I = First; I < Images.size(); ++I) ConvertImageData(Images[I], ifA8R8G8B8);
  }
  const TImageFormat Format = Images[First].Format;
  const int64_t Count = int64_t(Frames.size() - First);
  const int64_t Bytes = SaturatingMul(CheckReadBudget("PNG", Width, Height, Format), Count);
  if (Bytes > MemoryBudgetLimit())
    RaiseImageError("Composed APNG frames of %dx%d pixels need %d bytes, more than the limit of %d bytes.",
                    {int64_t(Width), int64_t(Height), Bytes, MemoryBudgetLimit()});

  TImageArrayOwner Output;
  TImageDataOwner Saved;
  for (size_t I = First; I < Frames.size(); ++I) {
    const TFrameInfo& Frame = *Frames[I];
    TImageDataOwner Decoded(Images[I]);
    ZeroImageData(Images[I]);
    TImageDataOwner Canvas;
    if (I == First) {
      AllocImageData(Width, Height, Format, *Canvas);
    } else {
      const TImageData& Previous = Output.Get().back();
      const TFrameInfo& PrevFrame = *Frames[I - 1];
      int Dispose = PrevFrame.fcTL.DisposeOp;
      // Nothing saved yet (a first frame with "previous"): clear instead, as
      // viewers do.
      if (Dispose == 2 && Saved->Bits == nullptr) Dispose = 1;
      DuplicateImageData(Dispose == 2 ? Saved.Get() : Previous, *Canvas);
      if (Dispose == 1) {
        const uint8_t Zero[16] = {};
        FillImageDataRect(*Canvas, int32_t(std::min<uint32_t>(PrevFrame.fcTL.XOffset, INT32_MAX)),
                          int32_t(std::min<uint32_t>(PrevFrame.fcTL.YOffset, INT32_MAX)), PrevFrame.FrameWidth,
                          PrevFrame.FrameHeight, Zero);
      }
    }
    if (Canvas->Bits == nullptr)
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(Width), int64_t(Height), FormatDisplayName(Format)});
    if (Canvas->Format != Decoded->Format) ConvertImageData(*Canvas, Decoded->Format);
    if (Decoded->Palette != nullptr && Canvas->Palette != nullptr)
      std::memcpy(Canvas->Palette, Decoded->Palette, 256 * sizeof(TColor32Rec));

    // "Previous" restores the canvas as it was before this frame was drawn.
    if (Frame.fcTL.DisposeOp == 2) {
      Saved = TImageDataOwner();
      DuplicateImageData(*Canvas, *Saved);
    }

    // Offsets beyond the canvas put the frame (or its part) outside; only
    // what overlaps the canvas is drawn.
    if (Decoded->Bits != nullptr && Frame.fcTL.XOffset < uint32_t(Width) && Frame.fcTL.YOffset < uint32_t(Height)) {
      const int32_t X = int32_t(Frame.fcTL.XOffset), Y = int32_t(Frame.fcTL.YOffset);
      const int32_t W = std::min(Decoded->Width, Width - X), H = std::min(Decoded->Height, Height - Y);
      if (Frame.fcTL.BlendOp == 0) {
        CopyImageDataRect(*Decoded, 0, 0, W, H, *Canvas, X, Y);
      } else {
        BlendOver(*Decoded, *Canvas, X, Y, W, H);
      }
    }
    Output.Get().push_back(Canvas.Release());
  }
  DisposeImageDataArray(Images);
  Images = Output.Release();
}

}  // namespace imaging
