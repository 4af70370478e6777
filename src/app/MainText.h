// The window's words, in one place so that they stay in one language and
// one style: captions of fields end with a colon, sentences (the status
// line, message boxes) with a full stop, units are Russian.
#pragma once

namespace texts {

inline constexpr const char* kVersion = "0.2";

// Fields
inline constexpr const char* kFileCaption = "Выбранный файл:";
inline constexpr const char* kFileFormatCaption = "Формат файла:";
inline constexpr const char* kPixelFormatCaption = "Формат пикселей:";
inline constexpr const char* kPixelCountCaption = "Количество пикселей:";
inline constexpr const char* kResolutionCaption = "Разрешение:";
// Follows the width×height resolution, after a space, in the resolution label.
inline constexpr const char* kPixelsUnit = "пикс.";
// Added after a comma to the file format text when the layout has more than one face.
inline constexpr const char* kCubeMap = "кубическая карта";
// %1 takes the slice count of a texture that is not a volume and has more than one slice.
inline constexpr const char* kArray = "массив, срезов: %1";
// %1 takes the volume's slice count at level 0.
inline constexpr const char* kVolume = "объёмная, глубина %1";
// %1 takes the image count of a file that is not a texture, and it is shown only when there is
// more than one image.
inline constexpr const char* kAnimation = "анимация, кадров: %1";
inline constexpr const char* kBestUnknown = "Вероятное разрешение: не определено";
inline constexpr const char* kBestHint = "Перейти к вероятному разрешению: щелчок или Ctrl+B.";

// Buttons and their hints
inline constexpr const char* kOpenButton = "Загрузить";
inline constexpr const char* kExportButton = "Сохранить текстуру";
inline constexpr const char* kPickButton = "Подобрать разрешение";
inline constexpr const char* kCommitButton = "Зафиксировать";
inline constexpr const char* kOpenHint = "Открыть текстуру (Ctrl+O).";
inline constexpr const char* kExportHint = "Сохранить изображения текстуры в другом формате (Ctrl+E).";
inline constexpr const char* kPreviousHint = "Предыдущее разрешение (стрелка влево или Page Up на рисунке).";
inline constexpr const char* kNextHint = "Следующее разрешение (стрелка вправо или Page Down на рисунке).";
inline constexpr const char* kFirstSubimageHint = "Первое изображение.";
inline constexpr const char* kLastSubimageHint = "Последнее изображение.";
inline constexpr const char* kPreviousSubimageHint = "Предыдущее изображение.";
inline constexpr const char* kNextSubimageHint = "Следующее изображение.";

// The bar above the picture
inline constexpr const char* kLevelCaption = "Уровень MIP:";
inline constexpr const char* kLevelHint = "Уровень детализации в просмотре: 0 — полный размер.";
inline constexpr const char* kFaceCaption = "Грань:";
inline constexpr const char* kSliceCaption = "Срез:";
// For files that are not textures, the slice box gets this caption when the load reported frame
// delays or the format is GIF, and kImageCaption otherwise.
inline constexpr const char* kFrameCaption = "Кадр:";
inline constexpr const char* kImageCaption = "Изображение:";
// Suffix of the slice box, where %1 is the slice count at the current level.
inline constexpr const char* kOf = " из %1";
inline constexpr const char* kZoomHint =
    "Масштаб: колесо мыши, Ctrl+плюс и Ctrl+минус; перетаскивание сдвигает рисунок.";
// %1 is the percentage in the locale's digits, with one decimal place below 10 % and none
// otherwise. This text is used while the picture fits the window, and kZoomPercent is used at any
// other time.
inline constexpr const char* kZoomFitted = "По размеру окна (%1 %)";
inline constexpr const char* kZoomPercent = "%1 %";
inline constexpr const char* kZoomInHint = "Увеличить (Ctrl+плюс).";
inline constexpr const char* kZoomOutHint = "Уменьшить (Ctrl+минус).";
inline constexpr const char* kFitButton = "Вписать";
inline constexpr const char* kFitHint = "По размеру окна (Ctrl+0).";
inline constexpr const char* kActualHint = "Пиксель в пиксель (Ctrl+1).";

// Dialogs
inline constexpr const char* kOpenCaption = "Открыть текстуру";
inline constexpr const char* kExportCaption = "Сохранить текстуру";
inline constexpr const char* kTexturesFilter = "Текстуры (*.dds)";
inline constexpr const char* kImagesFilter = "Все изображения (%1)";
inline constexpr const char* kAllFilesFilter = "Все файлы (*)";
// Captions and patterns alternate, each separated by '|', unlike the other filters, which put
// their patterns in brackets.
inline constexpr const char* kSaveFilter =
    "Рисунок BMP (*.bmp)|*.bmp|Изображение JPEG (*.jpg)|*.jpg|Изображение PNG (*.png)|*.png";

// The status line and message boxes
inline constexpr const char* kUnknownError = "Неизвестная ошибка.";
// Shown when SetUnsupported gets no reason.
inline constexpr const char* kNotLoaded = "Текстура не загружена.";
// %1 is the file name and %2 is the reason, trimmed, with its newlines turned into spaces and a
// full stop added when it ends without one.
inline constexpr const char* kNotLoadedBecause = "Текстура не загружена: %1: %2";
// %1 is the load time in whole milliseconds, in the locale's digits; each load warning follows it
// through kLoadWarning.
inline constexpr const char* kLoadedIn = "Текстура загружена за %1 мс.";
inline constexpr const char* kLoadWarning = "Предупреждение: %1";
inline constexpr const char* kNotDds = "Это не текстура DDS: подбор разрешения недоступен.";

}  // namespace texts
