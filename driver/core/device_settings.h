// The registry-backed settings of the device object: one member per value of the
// settings table (driver/core/settings_table.h). The struct is standard layout so the
// table can address every member by its offset; CDevice inherits it.
#pragma once

#include "driver/core/whole_word.h"
#include "platform/kernel/ntdef.h"

// Set by a property handler when an application wrote the value; the save drops it.
#define SETTINGS_FLAG_SET_BY_APPLICATION 0x08000000u

// One digital tuner: sixteen 32-bit words in this order.
struct DigitalTunerSettings {
  // Each of these words is addressed by its offset: inserting a member here shifts every later
  // member, including all of tuner [1] and everything after the array in CDeviceSettings.
  Shared<ULONG> DemodulationType;
  Shared<ULONG> CurrentFrequency;
  Shared<ULONG> FrequencyMultiplier;
  Shared<ULONG> Bandwidth;
  Shared<ULONG> SignalPresent;
  Shared<ULONG> SignalLocked;
  Shared<ULONG> SignalStrength;
  Shared<ULONG> SignalQuality;
  Shared<ULONG> SignalSnr;
  Shared<ULONG> SignalBer;
  Shared<ULONG> SignalPer;
  Shared<ULONG> SignalUpdating;
  // Four words, so the key fills the last 16 of the struct's 64 bytes.
  Shared<ULONG> EncryptKey[4];
};
// Twelve single words plus the four key words must take exactly 4 bytes each with no padding, so
// 16 x 4 = 64. A wider Shared<ULONG> or an added member fails this check at build time instead of
// silently moving the offsets of tuner [1].
static_assert(sizeof(DigitalTunerSettings) == 64);

// CDevice passes itself as this struct to ChooseBoardFeatureRecord. Start runs PresetSettings and
// then LoadSettings before CreateFilters, so the filter counts chosen at start come from the
// loaded values. Stop calls SaveSettings before the hardware is uninitialised.
struct CDeviceSettings {
  // Digital tuners: [0] from the bare and "A" names, [1] from the "B" names.
  DigitalTunerSettings m_aDigitalTuner[2];

  // Camera control, video decoder, crossbar, TV audio, analog tuner.
  Shared<ULONG> m_nAnalogCameraControlPan;
  Shared<ULONG> m_nAnalogCameraControlTilt;
  Shared<ULONG> m_nAnalogCameraControlRoll;
  Shared<ULONG> m_nAnalogCameraControlZoom;
  Shared<ULONG> m_nAnalogCameraControlExposure;
  Shared<ULONG> m_nAnalogCameraControlIris;
  Shared<ULONG> m_nAnalogCameraControlFocus;
  Shared<ULONG> m_nAnalogVideoDecoderStandard;
  Shared<ULONG> m_nAnalogVideoDecoderStatus;
  Shared<ULONG> m_nAnalogVideoDecoderOutputEnable;
  Shared<ULONG> m_nAnalogVideoDecoderVCRTiming;
  Shared<ULONG> m_nAnalogVideoDecoderStandardNtscOnly;
  Shared<ULONG> m_nAnalogVideoDecoderStandardPalOnly;
  Shared<ULONG> m_nAnalogVideoDecoderStandardAuto;
  Shared<ULONG> m_nAnalogCrossbarVideoInput;
  Shared<ULONG> m_nAnalogCrossbarVideoInputAutoScan;
  Shared<ULONG> m_nAnalogCrossbarVideoInputAutoScanTimeOut;
  Shared<ULONG> m_nAnalogCrossbarVideoOutput;
  Shared<ULONG> m_nAnalogCrossbarAudioInput;
  Shared<ULONG> m_nAnalogCrossbarAudioOutput;
  Shared<ULONG> m_nAnalogTVAudioMode;
  // Two signed entries, the only LONG values in the struct, so a negative level keeps its sign;
  // every other word member is unsigned.
  Shared<LONG> m_nAnalogAudioVolumeLevel[2];
  Shared<ULONG> m_nAnalogTunerMode;
  Shared<ULONG> m_nAnalogTunerInput;
  Shared<ULONG> m_nAnalogTunerStandard;
  Shared<ULONG> m_nAnalogTunerCountry;
  Shared<ULONG> m_nAnalogTunerCurrentFrequency;

  // Device options and analog video.
  Shared<ULONG> m_nProcessorTechnology;
  Shared<ULONG> m_nMunaulUsbPipeSelect;
  Shared<ULONG> m_nUsbSelectiveSuspendEnable;
  Shared<ULONG> m_nSiliconTunerStandard;
  // On BOARD_VARIANT_E_SECOND boards ChooseBoardFeatureRecord reads two bits of this value: bit 1
  // (0x2) sets the audio filter count to 16, and bit 5 (0x20) sets it to 4. Bit 5 is tested
  // second, so 0x22 gives 4.
  Shared<ULONG> m_nSiliconTunerType;
  Shared<ULONG> m_nAnalogVideoSplit;
  Shared<ULONG> m_nAnalogVideoSwitchSpeed;
  Shared<ULONG> m_nAnalogVideoSwitchLockMask;
  Shared<ULONG> m_nAnalogVideoSwitchChannelTable[3];
  Shared<ULONG> m_nAnalogVideoSwitchResolutionTable[3];
  Shared<ULONG> m_nAnalogVideoResolution;
  Shared<ULONG> m_nAnalogVideoFrameRate;
  Shared<ULONG> m_nAnalogVideoInterleaved;
  Shared<ULONG> m_nAnalogVideoScaleOutput;
  Shared<ULONG> m_nAnalogVideoInput;
  Shared<ULONG> m_nAnalogVideoDropCount;
  Shared<ULONG> m_nAnalogVideoLockCount;
  // A 64-bit member among 32-bit ones: its offset follows the compiler's alignment of
  // Shared<ULONGLONG>, so moving it can add or remove padding before it.
  Shared<ULONGLONG> m_nAnalogVideoTotalOutputFrames;
  Shared<ULONG> m_nAnalogVideo720Output;
  Shared<ULONG> m_nAnalogVideoUStreamPatch;
  Shared<ULONG> m_nAnalogVideoQueueBufferSize;
  Shared<ULONG> m_nAnalogVideoFlexibleFpsPatch;
  Shared<ULONG> m_nAnalogVideoFlexibleResolutionPatch;
  Shared<ULONG> m_nAnalogVideoVgaAspectRatio;
  Shared<ULONG> m_nAnalogVideoVgaHActive;
  Shared<ULONG> m_nAnalogVideoPinTopology;
  Shared<ULONG> m_nAnalogVideoColorRange;
  Shared<ULONG> m_nAnalogVideoSog;
  Shared<ULONG> m_nAnalogVideoDviYCbCr;
  Shared<ULONG> m_nAnalogVideoCustomizedResolution;
  Shared<ULONG> m_nAnalogVideoVbiLinesEnable;
  Shared<ULONG> m_nAnalogVideoVbiLines;
  Shared<ULONG> m_nAnalogVideoConnections;
  Shared<ULONG> m_nAnalogVideoSkypePatch;
  Shared<ULONG> m_nAnalogVideoMaximalResolution;
  Shared<ULONG> m_nAnalogVideoInputEq;
  Shared<ULONG> m_nAnalogVideoInputBandwidth;
  Shared<ULONG> m_nAnalogVideoMultiSyncChannels;
  Shared<ULONG> m_nAnalogVideoMultiSyncPositionX;
  Shared<ULONG> m_nAnalogVideoMultiSyncPositionY;
  Shared<ULONG> m_nAnalogVideoSdiSingalStatus;
  Shared<ULONG> m_nAnalogVideoDirectDMA;
  Shared<ULONG> m_nAnalogVideoSubEncoderEnable;
  Shared<ULONG> m_nAnalogVideoHotPlugEnable;
  Shared<ULONG> m_nAnalogVideoRGBColorConvertColorRange;
  Shared<ULONG> m_nAnalogVideoHVSyncDelay;

  // Analog audio, encoder and driver options.
  Shared<ULONG> m_nAnalogAudioDirectSoundPatch;
  Shared<ULONG> m_nAnalogAudioStereoSystem;
  Shared<ULONG> m_nAnalogAudioVolume;
  Shared<ULONG> m_nAnalogAudioPinTopology;
  Shared<ULONG> m_nAnalogAudioSampleFrequency;
  Shared<ULONG> m_nAnalogAudioPassThrough;
  Shared<ULONGLONG> m_nAnalogAudioTotalOutputFrames;
  Shared<ULONGLONG> m_nAnalogAudioTotalOutputBytes;
  Shared<ULONG> m_nAnalogActiveSubChannelNumber;
  Shared<ULONG> m_nAnalogAudioDmaDisable;
  Shared<ULONG> m_nEncoderVideoQueueBufferSize;
  Shared<ULONG> m_nOsdTextEnable;
  Shared<ULONG> m_nSoftwareWatchdogDuration;
  // When nonzero, each per-channel filter factory also gets a virtual-camera copy keyed by channel
  // index mod 4. Only the first channel with a given remainder on this device gets one, counted
  // separately for video and audio. For example, with channels 2 and 6, only channel 2 gets a
  // virtual video filter.
  Shared<ULONG> m_nVirtualCaptureDevice;
  Shared<ULONG> m_nGpioDirection;
  Shared<ULONG> m_nGpioData;
  Shared<ULONG> m_nGpioSupport;
  Shared<ULONG> m_nDriverTechnology;
  // Clone count for the board rules. On kind D a value of 2 or more sets both filter counts to the
  // value capped at 4, so 3 gives 3 and 9 gives 4, while 0 or 1 gives 1. The single-input F,
  // class-2 G and clone-following P variants use the same capped count. A plain F board gets 8 and
  // 8 for any value of 2 or more, instead of 4 and 4.
  Shared<ULONG> m_nCloneFilters;
  Shared<ULONG> m_nInstancesPossible;
  Shared<ULONG> m_nSpecialCameraInput;
  // A value of 1 or more creates the crossbar factory even when the board record has no analog
  // front end. It also always picks the five-pin crossbar alone, dropping the seven-pin crossbar,
  // tuner and TV-audio filters that other front-end boards get.
  Shared<ULONG> m_nCrossbarEnable;
  Shared<ULONG> m_nDebugPrints;

  // Customer switches.
  Shared<ULONG> m_nCompanyQuorin;
  Shared<ULONG> m_nCompanyLarkmoor;
  Shared<ULONG> m_nCompanyDovrick;
  // Only the value 1 acts: MapChannel then places video channels on A-quad boards and audio
  // channels on B-quad boards by device id. The channel number is rounded down to a multiple of 4,
  // plus the device id minus 0x0A10 (video) or 0x0B10 (audio). For example, channel 5 on device
  // 0x0A13 becomes 4 + 3 = 7.
  Shared<ULONG> m_nCompanyPendrake;
  Shared<ULONG> m_nCompanyRovv;
  Shared<ULONG> m_nCompanyCastwell;
  Shared<ULONG> m_nCompanyUlterra;
  Shared<ULONG> m_nCompanyBrimley;
  Shared<ULONG> m_nCompanyZq4;
  Shared<ULONG> m_nCompanyZq4Analyzer;
  Shared<ULONG> m_nCompanyHolvane;
  Shared<ULONG> m_nCompanyFenmark;
  Shared<ULONG> m_nCompanyGrisdale;
  Shared<ULONG> m_nCompanyTirrowe;
  Shared<ULONG> m_nCompanyYuy2;
  Shared<ULONG> m_nCompanyCestrum;
  Shared<ULONG> m_nCompanyWopple;
  Shared<ULONG> m_nCompanyArdex;
  Shared<ULONG> m_nCompanyPellucine;
  Shared<ULONG> m_nCompanyJorvale;
  Shared<ULONG> m_nCompanyVek;
  Shared<ULONG> m_nCompanyTrinsel;
  Shared<ULONG> m_nCompanySulvane;
  Shared<ULONG> m_nCompanyHembrook;
  Shared<ULONG> m_nCompanyOstravel;
  // Only the value 1 acts: it makes CreateFilters use an audio count of 0 whatever the board
  // record says. The card then gets no audio filters, records no audio channels, and leaves
  // NextAudioChannel unchanged for the next card.
  Shared<ULONG> m_nCompanyMarplin;
  Shared<ULONG> m_nCompanyNimbrel;
  Shared<ULONG> m_nCompanyBantrel;
  Shared<ULONG> m_nCompanyQuorinSystem;
  Shared<ULONG> m_nCompanyArvento;
  Shared<ULONG> m_nCompanyZonthel;
  Shared<ULONG> m_nCompanyPelgrane;
  Shared<ULONG> m_nCompanyDrabwick;
  Shared<ULONG> m_nCompanyKettiford;
  Shared<ULONG> m_nCompanyMavrene;
  Shared<ULONG> m_nCompanyGorlund;
  Shared<ULONG> m_nCompanyTessary;
  Shared<ULONG> m_nCompanyObelin;
  Shared<ULONG> m_nCompanyRanbeck;
  Shared<ULONG> m_nCompanyFolcrest;
  Shared<ULONG> m_nCompanyWembric;
  Shared<ULONG> m_nCompanyDuskel;
  Shared<ULONG> m_nCompanyHalvery;
  Shared<ULONG> m_nCompanyPexton;
  Shared<ULONG> m_nCompanyLurdane;
  Shared<ULONG> m_nCompanySamrell;
  Shared<ULONG> m_nCompanyTorvik;
  Shared<ULONG> m_nCompanyVaplet;

  // Per-channel families of 16 channels.
  Shared<ULONG> m_nAnalogVideoProcAmpBacklightCompensation[16];
  Shared<ULONG> m_nAnalogVideoProcAmpBrightness[16];
  Shared<ULONG> m_nAnalogVideoProcAmpColorEnable[16];
  Shared<ULONG> m_nAnalogVideoProcAmpContrast[16];
  Shared<ULONG> m_nAnalogVideoProcAmpGamma[16];
  Shared<ULONG> m_nAnalogVideoProcAmpHue[16];
  Shared<ULONG> m_nAnalogVideoProcAmpSaturation[16];
  Shared<ULONG> m_nAnalogVideoProcAmpSharpness[16];
  Shared<ULONG> m_nAnalogVideoProcAmpWhiteBalance[16];
  Shared<ULONG> m_nAnalogVideoProcAmpGain[16];
  Shared<ULONG> m_nAnalogVideoDeinterlaceType[16];
  Shared<ULONG> m_nAnalogVideoDemiseType[16];
  Shared<ULONG> m_nAnalogVideoDenoiseType[16];
  Shared<ULONG> m_nAnalogVideoScaleType[16];
  Shared<ULONG> m_nAnalogVideoAutoPhaseType[16];
  Shared<ULONG> m_nAnalogVideoVerticalMirror[16];
  Shared<ULONG> m_nAnalogVideoHorizontalMirror[16];
  Shared<ULONG> m_nAnalogVideoSkipFrameRate[16];
  Shared<ULONG> m_nAnalogVideoAvgFrameRate[16];
  Shared<ULONG> m_nAnalogVideoRotate[16];

  // Per-channel families of 32 channels.
  Shared<ULONG> m_nAnalogVideoCompressionKeyframeRate[32];
  Shared<ULONG> m_nAnalogVideoCompressionPfrmesPerKeyframe[32];
  Shared<ULONG> m_nAnalogVideoCompressionQuality[32];
  Shared<ULONG> m_nAnalogVideoCompressionOverrideKeyframe[32];
  Shared<ULONG> m_nPreviewVideoResolution[32];
  Shared<ULONG> m_nPreviewVideoFrameCounts[32];
  Shared<ULONG> m_nPreviewAudioSampleFrequency[32];
  Shared<ULONG> m_nPreviewAudioFrameCounts[32];
  Shared<ULONG> m_nEncoderVideoFormat[32];
  Shared<ULONG> m_nEncoderVideoResolution[32];
  Shared<ULONG> m_nEncoderVideoSkipFrameRate[32];
  Shared<ULONG> m_nEncoderVideoAvgFrameRate[32];
  Shared<ULONG> m_nEncoderVideoBitRateMode[32];
  Shared<ULONG> m_nEncoderVideoPeakBitRate[32];
  Shared<ULONG> m_nEncoderVideoBitRate[32];
  Shared<ULONG> m_nEncoderVideoTroughQuality[32];
  Shared<ULONG> m_nEncoderVideoQuality[32];
  Shared<ULONG> m_nEncoderVideoGop[32];
  Shared<ULONG> m_nEncoderVideoQPStep[32];
  Shared<ULONG> m_nEncoderVideoKeyFrame[32];
  Shared<ULONG> m_nEncoderVideoBframesPerKeyframe[32];
  Shared<ULONG> m_nEncoderVideoProfile[32];
  Shared<ULONG> m_nEncoderVideoLevel[32];
  Shared<ULONG> m_nEncoderVideoEntropy[32];
  Shared<ULONG> m_nEncoderVideoAspectRatio[32];
  Shared<ULONG> m_nEncoderVideoFrameCounts[32];
  Shared<ULONG> m_nEncoderVideoCropX[32];
  Shared<ULONG> m_nEncoderVideoCropY[32];
  Shared<ULONG> m_nEncoderVideoCropW[32];
  Shared<ULONG> m_nEncoderVideoCropH[32];
  Shared<ULONG> m_nEncoderAudioFormat[32];
  Shared<ULONG> m_nEncoderAudioFrequency[32];
  Shared<ULONG> m_nEncoderAudioBitRate[32];
  Shared<ULONG> m_nMotionTemporalSensitivity[32];
  Shared<ULONG> m_nMotionSpatialSensitivity[32];
  Shared<ULONG> m_nMotionLevelSensitivity[32];
  Shared<ULONG> m_nMotionSpeed[32];

  // The directory of the firmware and picture files (UTF-16, always terminated).
  WCHAR m_szDeviceInfoDirectory[256];

  // The board family's ProcAmp load-default set (1 to 3), chosen by Start before the
  // load; 0 keeps the plain defaults. Kept per device so one card's set never leaks
  // into the load of another card.
  ULONG m_nProcAmpDefaultSet;
};
